import { fileURLToPath } from 'node:url'
import { defineConfig } from '@playwright/test'

// The suite drives Debian's Chromium against the host's serve mode and a bundled backend that
// global setup starts for the run (e2e/servers.ts); the browser is never downloaded.
export default defineConfig({
  testDir: './e2e',
  outputDir: fileURLToPath(new URL('../test-artifacts/e2e', import.meta.url)),
  globalSetup: './e2e/global-setup.ts',
  globalTeardown: './e2e/global-teardown.ts',
  // One worker: the backend-down test stops the one backend that every other test uses.
  workers: 1,
  fullyParallel: false,
  retries: 0,
  forbidOnly: true,
  timeout: 60_000,
  expect: { timeout: 10_000 },
  reporter: [['list']],
  use: {
    headless: true,
    locale: 'zh-CN',
    viewport: { width: 1200, height: 800 },
    trace: 'retain-on-failure',
    screenshot: 'only-on-failure',
    launchOptions: {
      executablePath: '/usr/bin/chromium',
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    },
  },
})
