import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import type { VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { MessagePlugin } from 'tdesign-vue-next'
import { createAppRouter } from '@/router'
import { createMemoryHistory } from 'vue-router'
import QuickReplyPanel from '@/components/workspace/chat/QuickReplyPanel.vue'
import { QUICK_REPLIES_CACHE_KEY } from '@/utils/quick-reply-cache'
import { envelope, stubHttp } from '../helpers/http-stub'
import { settle } from '../helpers/page'
import { connectChannel, disconnectChannel } from './channel'

const NOW = new Date('2025-06-01T08:00:00Z').getTime()
const replies = (tag: string) => [
  { id: 1, title: `问候${tag}`, content: '您好，有什么可以帮您？' },
  { id: 2, title: '长文', content: 'x'.repeat(51) },
  { id: 3, title: '刚好', content: 'y'.repeat(50) },
]

let mounted: VueWrapper[] = []
let answer: () => unknown
let stub: ReturnType<typeof stubHttp>

beforeEach(() => {
  vi.useFakeTimers({ now: NOW, toFake: ['Date'] })
  setActivePinia(createPinia())
  answer = () => envelope({ list: replies('A'), total: 3 })
  stub = stubHttp(() => {
    const body = answer()
    return body instanceof Error ? { status: 500, body: { code: 500, message: '服务错误' } } : { body }
  })
})

afterEach(() => {
  for (const w of mounted) w.unmount()
  mounted = []
  disconnectChannel()
})

async function openPanel(): Promise<VueWrapper> {
  const router = createAppRouter(createMemoryHistory())
  const wrapper = mount(QuickReplyPanel, { global: { plugins: [router] }, attachTo: document.body })
  mounted.push(wrapper)
  await settle()
  return wrapper
}

const titles = (w: VueWrapper) => w.findAll('.entry-title').map((e) => e.text())
const fetches = () => stub.calls.filter((c) => c.url === '/tenant/replies').length

describe('quick-reply panel', () => {
  it('fetches the first 20 once and serves the second opening within 10 minutes from the cache', async () => {
    const first = await openPanel()
    expect(stub.calls[0]!.params).toEqual({ page: 1, page_size: 20 })
    expect(titles(first)).toEqual(['问候A', '长文', '刚好'])
    const cached = JSON.parse(localStorage.getItem(QUICK_REPLIES_CACHE_KEY)!)
    expect(cached.expiry).toBe(NOW + 600_000)
    first.unmount()
    mounted = []

    answer = () => envelope({ list: replies('B') })
    vi.setSystemTime(NOW + 599_999)
    expect(titles(await openPanel())).toEqual(['问候A', '长文', '刚好'])
    expect(fetches()).toBe(1)
  })

  it.each([
    ['an expired cache', JSON.stringify({ list: replies('old'), expiry: NOW - 1 }), true],
    ['a cache without expiry', JSON.stringify({ list: replies('old') }), true],
    ['text that is not JSON', '{broken', false],
  ])('ignores %s and replaces it with the fetch', async (_case, stored, removedFirst) => {
    localStorage.setItem(QUICK_REPLIES_CACHE_KEY, stored)
    let keyWhenFetched: string | null = 'unset'
    answer = () => {
      keyWhenFetched = localStorage.getItem(QUICK_REPLIES_CACHE_KEY)
      return envelope({ list: replies('B') })
    }
    const panel = await openPanel()
    expect(titles(panel)[0]).toBe('问候B')
    expect(keyWhenFetched === null).toBe(removedFirst)
    expect(JSON.parse(localStorage.getItem(QUICK_REPLIES_CACHE_KEY)!).list[0].title).toBe('问候B')
  })

  it('fetches again at once when the backend invalidates the replies, and stops listening once closed', async () => {
    const { push } = await connectChannel()
    const panel = await openPanel()
    answer = () => envelope({ list: replies('B') })
    push('quick_reply_invalidated', {})
    await settle()
    expect(fetches()).toBe(2)
    expect(titles(panel)[0]).toBe('问候B')

    panel.unmount()
    mounted = []
    push('quick_reply_invalidated', {})
    await settle()
    expect(fetches()).toBe(2)
    expect(localStorage.getItem(QUICK_REPLIES_CACHE_KEY)).not.toBeNull()
  })

  it('cuts a preview beyond 50 characters and hands over the full content', async () => {
    const panel = await openPanel()
    const previews = panel.findAll('.entry-content').map((e) => e.text())
    expect(previews).toEqual(['您好，有什么可以帮您？', `${'x'.repeat(50)}...`, 'y'.repeat(50)])
    await panel.findAll('.entry')[1]!.trigger('click')
    expect(panel.emitted('select')).toEqual([['x'.repeat(51)]])
  })

  it('shows the empty notice after a failed fetch, with its own toast', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined)
    answer = () => new Error('down')
    const panel = await openPanel()
    await flushPromises()
    expect(MessagePlugin.error).toHaveBeenCalledWith('加载快捷回复失败')
    expect(panel.text()).toContain('暂无快捷回复')
    expect(localStorage.getItem(QUICK_REPLIES_CACHE_KEY)).toBeNull()
  })
})
