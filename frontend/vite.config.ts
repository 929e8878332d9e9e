/// <reference types="vitest/config" />
import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import Components from 'unplugin-vue-components/vite'
import { TDesignResolver } from 'unplugin-vue-components/resolvers'
import type { ComponentResolver } from 'unplugin-vue-components'

// The chat components live in their own package; the generic TDesign resolver
// would look for them in tdesign-vue-next.
const chatNames = /^T(Chat|Attachments)/
const TDesignChatResolver: ComponentResolver = {
  type: 'component',
  resolve: (name) => (chatNames.test(name) ? { name: name.slice(1), from: '@tdesign-vue-next/chat' } : undefined),
}

// The bundled backend; the dev server relays to it like the desktop host does.
const backend = process.env.VELMORA_BACKEND_URL ?? 'http://127.0.0.1:8600'

export default defineConfig({
  base: '/admin/',
  plugins: [
    vue(),
    Components({
      dts: 'src/components.d.ts',
      dirs: [],
      // Named here so every build writes the same declarations (detection differs by mode).
      types: [{ from: 'vue-router', names: ['RouterLink', 'RouterView'] }],
      resolvers: [
        TDesignChatResolver,
        TDesignResolver({ library: 'vue-next', resolveIcons: true, exclude: chatNames }),
      ],
    }),
  ],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  server: {
    proxy: {
      '/api': { target: backend, changeOrigin: true },
      '/uploads': { target: backend, changeOrigin: true },
      // Without the host's injected address the channel connects to the page origin.
      '/ws': { target: backend.replace(/^http/, 'ws'), ws: true, changeOrigin: true },
    },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    rolldownOptions: {
      output: {
        // The framework is shared by every page: one chunk, preloaded by the start page.
        codeSplitting: {
          groups: [{ name: 'vue-vendor', test: /node_modules[\\/](@vue|vue|vue-router|pinia)[\\/]/ }],
        },
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.ts'],
    setupFiles: ['tests/setup.ts'],
    restoreMocks: true,
    unstubGlobals: true,
  },
})
