// UI benchmark: what the browser loads for the login page and the workspace dashboard (gzipped
// JS and CSS) in the production build beside a build with TDesign and ECharts imported whole, and
// the time until the login form is interactive in Chromium through the host's serve mode beside
// nginx serving the same files. Prints tables; asserts nothing.
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync, chmodSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { gzipSync } from 'node:zlib'
import { launchChromium, median, sleep } from '../browser.mjs'
import { buildVariant, copySources } from './builds.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const repo = resolve(here, '..', '..')
const frontend = join(repo, 'frontend')
const outRoot = join(repo, 'bench', 'out', 'ui')
const hostBinary = resolve(repo, process.env.VELMORA_BENCH_HOST ?? 'build/host/velmora-host')
const LOADS = Number(process.env.LOADS ?? 10)


// A signed-in session as the guard sees it; the dashboard page needs no valid token to load.
const SIGNED_IN = { token: 'bench-session', userInfo: JSON.stringify({ username: 'bench', role: 'agent' }) }

// The dashboard draws its charts (and fetches the chart code) only with trend data, so its two
// figures calls are answered here with a week of data; no backend is needed for the bytes.
const WEEK = ['12-09', '12-10', '12-11', '12-12', '12-13', '12-14', '12-15']
const DASHBOARD_API = {
  '/api/v1/user/dashboard': { active_sessions: 3, today_sessions: 12, pending_sessions: 1, today_closed: 9 },
  '/api/v1/user/dashboard/trends': { dates: WEEK, session_trends: [5, 8, 6, 9, 12, 7, 12], closed_trends: [4, 8, 5, 9, 10, 7, 9] },
}

const ROUTES = [
  { path: '/admin/login', signedIn: false, ready: 'input[placeholder="手机号"]' },
  { path: '/admin/workspace/dashboard', signedIn: true, ready: '[data-testid^="chart-"] canvas', api: DASHBOARD_API },
]

const kB = (bytes) => (bytes / 1000).toFixed(1)

async function freePort() {
  return new Promise((done, fail) => {
    const probe = createServer()
    probe.once('error', fail)
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address()
      probe.close(() => done(port))
    })
  })
}

async function waitForHttp(url) {
  for (let i = 0; i < 200; i++) {
    try {
      await fetch(url)
      return
    } catch {
      await sleep(50)
    }
  }
  throw new Error(`nothing answers at ${url}`)
}

function startProcess(command, args, children) {
  const child = spawn(command, args, { stdio: ['ignore', 'ignore', 'pipe'] })
  let stderr = ''
  child.stderr.on('data', (chunk) => {
    stderr += chunk
  })
  children.push(child)
  return { child, stderr: () => stderr }
}

/** nginx serving each dist folder under /admin/ (with the app's fallback to index.html), one port each. */
async function startNginx(work, dists, children) {
  const servers = []
  const urls = {}
  for (const [name, dist] of Object.entries(dists)) {
    const site = join(work, `site-${name}`)
    mkdirSync(site)
    symlinkSync(dist, join(site, 'admin'))
    const port = await freePort()
    urls[name] = `http://127.0.0.1:${port}`
    servers.push(`
    server {
        listen 127.0.0.1:${port};
        root ${site};
        location = / { return 302 /admin/; }
        location /admin/ { try_files $uri /admin/index.html; add_header Cache-Control no-cache; }
    }`)
  }
  const temp = join(work, 'nginx-tmp')
  mkdirSync(temp)
  const conf = join(work, 'nginx.conf')
  writeFileSync(
    conf,
    `daemon off;
worker_processes 1;
pid ${work}/nginx.pid;
error_log ${work}/nginx-error.log warn;
events { worker_connections 256; }
http {
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log off;
    sendfile on;
    client_body_temp_path ${temp}/body;
    proxy_temp_path ${temp}/proxy;
    fastcgi_temp_path ${temp}/fastcgi;
    uwsgi_temp_path ${temp}/uwsgi;
    scgi_temp_path ${temp}/scgi;
${servers.join('\n')}
}
`,
  )
  startProcess('nginx', ['-p', work, '-c', conf], children)
  for (const url of Object.values(urls)) await waitForHttp(`${url}/admin/`)
  return urls
}

async function startHost(children) {
  if (!existsSync(hostBinary)) throw new Error(`${hostBinary} is missing: run scripts/build first, or set VELMORA_BENCH_HOST`)
  const { stderr } = startProcess(hostBinary, ['--serve', '127.0.0.1:0'], children)
  for (let i = 0; i < 200; i++) {
    const match = /\[serve\] listening on (http:\/\/127\.0\.0\.1:\d+)\//.exec(stderr())
    if (match) return match[1]
    await sleep(50)
  }
  throw new Error(`the host did not start:\n${stderr()}`)
}

async function newPage(browser, signedIn) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } })
  const page = await context.newPage()
  if (signedIn) {
    await page.addInitScript((state) => {
      localStorage.setItem('token', state.token)
      localStorage.setItem('userInfo', state.userInfo)
    }, SIGNED_IN)
  }
  return { context, page }
}

/** Every JS and CSS file the page loads until the network is quiet, raw and gzipped. */
async function loadedBytes(browser, url, route, chunks) {
  const { context, page } = await newPage(browser, route.signedIn)
  for (const [path, data] of Object.entries(route.api ?? {}))
    await page.route((u) => u.pathname === path, (r) => r.fulfill({ json: { code: 0, message: 'ok', data } }))
  const files = []
  page.on('response', async (response) => {
    const path = new URL(response.url()).pathname
    const kind = /\.m?js$/.test(path) ? 'js' : /\.css$/.test(path) ? 'css' : null
    if (!kind || response.status() !== 200) return
    files.push(
      response.body().then((body) => ({
        path,
        kind,
        raw: body.length,
        gz: gzipSync(body, { level: 9 }).length,
        charts: Boolean(chunks[path.replace(/^\/admin\//, '')]?.charts),
      })),
    )
  })
  await page.goto(url + route.path, { waitUntil: 'networkidle' })
  await page.waitForSelector(route.ready)
  const loaded = await Promise.all(files)
  await context.close()
  const sum = (kind, field) => loaded.filter((f) => f.kind === kind).reduce((total, f) => total + f[field], 0)
  return {
    files: loaded.length,
    jsGz: sum('js', 'gz'),
    cssGz: sum('css', 'gz'),
    raw: sum('js', 'raw') + sum('css', 'raw'),
    charts: loaded.some((f) => f.charts),
  }
}

// Records when the login form (account input and submit button) is in the page; Vue binds its
// handlers in the same step, so from then on the form takes input.
function watchLoginForm() {
  const ready = () =>
    document.querySelector('input[placeholder="手机号"]') &&
    [...document.querySelectorAll('button')].some((b) => b.textContent.includes('登 录'))
  new MutationObserver((_, observer) => {
    if (window.__loginFormAt === undefined && ready()) {
      window.__loginFormAt = performance.now()
      observer.disconnect()
    }
  }).observe(document, { childList: true, subtree: true })
}

async function timeToForm(browser, url) {
  const { context, page } = await newPage(browser, false)
  await page.addInitScript(watchLoginForm)
  await page.goto(`${url}/admin/login`, { waitUntil: 'commit' })
  await page.waitForFunction(() => window.__loginFormAt !== undefined, null, { timeout: 30000 })
  const ms = await page.evaluate(() => window.__loginFormAt)
  await context.close()
  return ms
}

function table(header, rows) {
  const widths = header.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)))
  const line = (cells) => cells.map((c, i) => (i === 0 ? String(c).padEnd(widths[i]) : String(c).padStart(widths[i]))).join('  ')
  console.log(line(header))
  for (const row of rows) console.log(line(row))
}

/** The start page's module script: which build a server is serving. */
async function entryScript(url) {
  const page = await (await fetch(`${url}/admin/`)).text()
  return /<script type="module"[^>]*src="([^"]+)"/.exec(page)?.[1]
}

async function main() {
  mkdirSync(outRoot, { recursive: true })
  const dists = { 'on-demand': join(outRoot, 'on-demand'), whole: join(outRoot, 'whole') }
  const chunks = {}
  const sources = copySources(frontend)
  try {
    for (const [variant, dir] of Object.entries(dists)) {
      process.stderr.write(`[bench/ui] building ${variant} …\n`)
      chunks[variant] = await buildVariant(sources.dir, variant, dir)
    }
  } finally {
    sources.remove()
  }

  const work = mkdtempSync(join(tmpdir(), 'velmora-ui-bench-'))
  chmodSync(work, 0o755) // nginx workers may run as another user
  const children = []
  const browser = await launchChromium()
  try {
    // The host embeds frontend/dist as of its build; nginx serves that same folder beside it.
    const servers = await startNginx(work, { ...dists, embedded: join(frontend, 'dist') }, children)
    const hostUrl = await startHost(children)

    console.log('\nUI bytes: JS and CSS the browser loads for each page (gzip -9 per file, kB = 1000 bytes)\n')
    const sizes = {}
    const rows = []
    for (const route of ROUTES) {
      for (const variant of Object.keys(dists)) {
        const m = await loadedBytes(browser, servers[variant], route, chunks[variant])
        sizes[`${route.path} ${variant}`] = m
        rows.push([route.path, variant, m.files, kB(m.jsGz), kB(m.cssGz), kB(m.jsGz + m.cssGz), kB(m.raw), m.charts ? 'yes' : 'no'])
      }
    }
    table(['page', 'build', 'files', 'JS gz', 'CSS gz', 'total gz', 'raw', 'chart code'], rows)

    const total = (key) => sizes[key].jsGz + sizes[key].cssGz
    const login = sizes['/admin/login on-demand']
    const loginOk = total('/admin/login on-demand') <= 200_000 && !login.charts
    const ratio = total('/admin/workspace/dashboard on-demand') / total('/admin/workspace/dashboard whole')
    console.log(
      `\nlogin page: ${kB(total('/admin/login on-demand'))} kB, ${login.charts ? 'with' : 'no'} chart code ` +
        `(target ≤ 200 kB, no chart code: ${loginOk ? 'met' : 'NOT met'})`,
    )
    console.log(`dashboard: ${ratio.toFixed(2)} × the whole-import build (target < 0.50: ${ratio < 0.5 ? 'met' : 'NOT met'})`)
    const dashboardCharts = sizes['/admin/workspace/dashboard on-demand'].charts
    if (!dashboardCharts) console.log('           (the dashboard loads no chart code yet)')

    const [hostEntry, distEntry] = [await entryScript(hostUrl), await entryScript(servers.embedded)]
    if (hostEntry !== distEntry) {
      console.log(`\nnote: the host embeds another build (${hostEntry}) than frontend/dist (${distEntry}); rebuild with scripts/build`)
    }

    console.log(`\nTime from navigation to the login form being interactive, Chromium, fresh context per load, ${LOADS} loads\n`)
    const timed = [
      ['host serve mode', 'frontend/dist (embedded)', hostUrl],
      ['nginx', 'frontend/dist', servers.embedded],
      ['nginx', 'whole-import build', servers.whole],
    ]
    const samples = timed.map(() => [])
    await timeToForm(browser, hostUrl) // warm-up: the browser's own start-up is not measured
    // Interleaved, so that a busy moment of the machine falls on every server alike.
    for (let i = 0; i < LOADS; i++) {
      for (const [index, [, , url]] of timed.entries()) samples[index].push(await timeToForm(browser, url))
    }
    const medians = samples.map(median)
    table(
      ['server', 'build', 'median ms', 'min', 'max', 'vs nginx'],
      timed.map(([server, build], index) => [
        server,
        build,
        medians[index].toFixed(0),
        Math.min(...samples[index]).toFixed(0),
        Math.max(...samples[index]).toFixed(0),
        (medians[index] / medians[1]).toFixed(2),
      ]),
    )
  } finally {
    await browser.close()
    for (const child of children) child.kill('SIGTERM')
    await sleep(200)
    rmSync(work, { recursive: true, force: true })
  }
}

main().catch((error) => {
  console.error(error)
  process.exit(1)
})
