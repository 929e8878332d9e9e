import { afterEach, beforeEach, vi } from 'vitest'
import { MessagePlugin } from 'tdesign-vue-next'
import { browser } from '@/utils/browser'

// Toasts and full page loads are observed, not performed, in every test.
beforeEach(() => {
  localStorage.clear()
  for (const kind of ['error', 'warning', 'success', 'info'] as const) {
    vi.spyOn(MessagePlugin, kind).mockImplementation(() => Promise.resolve(undefined as never))
  }
  vi.spyOn(browser, 'loadPage').mockImplementation(() => undefined)
})

afterEach(() => {
  vi.useRealTimers()
})
