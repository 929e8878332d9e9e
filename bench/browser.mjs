// What the browser benchmarks share: Debian's Chromium driven by the UI's own Playwright (never a
// downloaded browser), launched the same way for every figure, and the median of a run's samples.
import { join, resolve } from 'node:path'
import { pathToFileURL } from 'node:url'

const repo = resolve(import.meta.dirname, '..')

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

/** Headless Chromium with the benchmarks' flags and any of the caller's own. */
export async function launchChromium(extraArgs = []) {
  const { chromium } = await import(pathToFileURL(join(repo, 'frontend/node_modules/@playwright/test/index.mjs')).href)
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: [...CHROMIUM_ARGS, ...extraArgs], headless: true })
}

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b)
  const mid = Math.floor(sorted.length / 2)
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2
}

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms))
