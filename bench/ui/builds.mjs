// The two builds the UI benchmark compares, made with the app's own Vite config:
//   on-demand  exactly the production build (TDesign per component, ECharts through echarts/core);
//   whole      the same app with TDesign installed whole in the entry and every echarts/core
//              import replaced by the full echarts package. The chat components stay on demand in
//              both: installed whole they bring a markdown and code-highlighting stack of their
//              own, which would make the peer bigger than an ordinary whole-library app.
// Each build also writes bench-chunks.json: which of its chunks hold chart code. Both are made in
// a copy of the UI sources, since a build also rewrites files of its own tree (the generated
// component declarations).
import { cpSync, mkdtempSync, readFileSync, rmSync, symlinkSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, relative } from 'node:path'
import { pathToFileURL } from 'node:url'

const CHART_MODULE = /[\\/]node_modules[\\/](echarts|zrender)[\\/]/

function chunkReport() {
  return {
    name: 'velmora-bench-chunks',
    generateBundle(_options, bundle) {
      const chunks = {}
      for (const item of Object.values(bundle)) {
        if (item.type !== 'chunk') continue
        const ids = item.moduleIds ?? Object.keys(item.modules ?? {})
        chunks[item.fileName] = { charts: ids.some((id) => CHART_MODULE.test(id)) }
      }
      this.emitFile({ type: 'asset', fileName: 'bench-chunks.json', source: JSON.stringify(chunks, null, 2) })
    },
  }
}

// The bootstrap a whole-library app has: install everything before mounting.
function installWhole(entry) {
  return {
    name: 'velmora-bench-whole-import',
    enforce: 'pre',
    transform(code, id) {
      if (id !== entry) return null
      const mount = "app.mount('#app')"
      if (!code.includes(mount)) throw new Error(`${entry} no longer mounts with ${mount}; update bench/ui/builds.mjs`)
      const imports = "import TDesign from 'tdesign-vue-next'\n"
      return { code: imports + code.replace(mount, `app.use(TDesign)\n${mount}`), map: null }
    },
  }
}

const NOT_SOURCES = new Set(['node_modules', 'dist', 'e2e', 'tests'])

/** A throw-away copy of the UI sources that shares the installed packages. */
export function copySources(frontendDir) {
  const copy = mkdtempSync(join(tmpdir(), 'velmora-ui-src-'))
  cpSync(frontendDir, copy, {
    recursive: true,
    filter: (path) => !NOT_SOURCES.has(relative(frontendDir, path).split(/[\\/]/)[0]),
  })
  symlinkSync(join(frontendDir, 'node_modules'), join(copy, 'node_modules'))
  return { dir: copy, remove: () => rmSync(copy, { recursive: true, force: true }) }
}

/** Builds `variant` ('on-demand' or 'whole') of the UI sources in `frontendDir` into `outDir`. */
export async function buildVariant(frontendDir, variant, outDir) {
  const vitePackage = JSON.parse(readFileSync(join(frontendDir, 'node_modules/vite/package.json'), 'utf8'))
  const entryFile = typeof vitePackage.exports['.'] === 'string' ? vitePackage.exports['.'] : vitePackage.exports['.'].import
  const vite = await import(pathToFileURL(join(frontendDir, 'node_modules/vite', entryFile)).href)
  const whole = variant === 'whole'
  await vite.build({
    root: frontendDir,
    configFile: join(frontendDir, 'vite.config.ts'),
    mode: 'production',
    logLevel: 'warn',
    build: { outDir, emptyOutDir: true, reportCompressedSize: false },
    plugins: [chunkReport(), ...(whole ? [installWhole(join(frontendDir, 'src/main.ts'))] : [])],
    resolve: whole ? { alias: [{ find: /^echarts\/core$/, replacement: 'echarts' }] } : {},
  })
  return JSON.parse(readFileSync(join(outDir, 'bench-chunks.json'), 'utf8'))
}
