import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import type { VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory } from 'vue-router'
import { MessagePlugin } from 'tdesign-vue-next'
import ChatWorkbench from '@/views/workspace/ChatWorkbench.vue'
import { createAppRouter } from '@/router'
import { useAgentStatusStore } from '@/stores/agentStatus'
import { button, settle } from '../helpers/page'
import { connectChannel, disconnectChannel } from './channel'
import { fakeBackend, message, session } from './fake-backend'

let wrapper: VueWrapper | undefined
let backend: ReturnType<typeof fakeBackend>
let push: (event: string, data: unknown) => void
let tones: number

/** An audio output that only counts the tones started on it. */
class FakeAudioContext {
  state = 'running'
  currentTime = 0
  destination = {}
  createOscillator() {
    return {
      type: '',
      frequency: { setValueAtTime: () => undefined },
      connect: () => undefined,
      start: () => {
        tones += 1
      },
      stop: () => undefined,
    }
  }
  createGain() {
    return { gain: { setValueAtTime: () => undefined, exponentialRampToValueAtTime: () => undefined }, connect: () => undefined }
  }
  resume() {
    return Promise.resolve()
  }
  close() {
    return Promise.resolve()
  }
}

beforeEach(async () => {
  tones = 0
  localStorage.setItem('token', 'tok')
  localStorage.setItem('userInfo', JSON.stringify({ user_id: 1, username: 'agent_li', role: 'agent' }))
  vi.stubGlobal('AudioContext', FakeAudioContext)
  backend = fakeBackend()
  ;({ push } = await connectChannel())
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  disconnectChannel()
  document.body.innerHTML = ''
})

async function openWorkbench(path = '/workspace/chat', presence = 1) {
  const pinia = createPinia()
  setActivePinia(pinia)
  useAgentStatusStore().currentStatus = presence
  const router = createAppRouter(createMemoryHistory())
  await router.push(path)
  await router.isReady()
  wrapper = mount(ChatWorkbench, { global: { plugins: [pinia, router] }, attachTo: document.body })
  await settle()
  return { router }
}

const rows = () => [...document.querySelectorAll<HTMLElement>('.session-row')]
const rowNames = () => rows().map((r) => r.querySelector('.name')!.textContent)
const bubbles = () => [...document.querySelectorAll('.message .bubble, .system-text')].map((b) => b.textContent?.trim())
const row = (id: string) => document.querySelector<HTMLElement>(`.session-row[data-session-id="${id}"]`)!
const listLoads = () => backend.count('GET /user/sessions')

const dialog = (title: string) => [...document.querySelectorAll<HTMLElement>('.t-dialog')].find((d) => d.textContent?.includes(title))!

async function openRow(id: string): Promise<void> {
  row(id).click()
  await settle()
}

describe('live events', () => {
  beforeEach(() => {
    backend.state.my = [session('a'), session('b')]
    backend.state.messages.a = [message(1), message(2)]
    backend.state.messages.b = [message(3, { content: 'B 的消息' })]
  })

  it('adds a visitor message to the open conversation once, with its tone and read mark, and reloads the list once after a burst', async () => {
    await openWorkbench()
    await openRow('a')
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    const loadsBefore = listLoads()
    const readsBefore = backend.count('PUT /user/sessions/a/read')

    push('message_receive', { ...message(10, { content: '第一条' }), session_id: 'a' })
    await vi.advanceTimersByTimeAsync(400)
    push('message_receive', { ...message(11, { content: '第二条' }), session_id: 'a' })
    push('message_receive', { ...message(12, { content: '机器人说', send_type: 3 }), session_id: 'a' })
    // A tone still sounds: the next one within its 0.3 s is not started.
    push('message_receive', { ...message(13, { content: '第三条' }), session_id: 'a' })
    // The same message again (e.g. after the send reply): nothing happens, not even a timer restart.
    push('message_receive', { ...message(11, { content: '第二条' }), session_id: 'a' })
    await vi.advanceTimersByTimeAsync(499)
    expect(listLoads()).toBe(loadsBefore)
    await vi.advanceTimersByTimeAsync(1)
    await settle()
    expect(listLoads()).toBe(loadsBefore + 1)

    expect(bubbles()).toEqual(['消息1', '消息2', '第一条', '第二条', '机器人说', '第三条'])
    expect(tones).toBe(2)
    // One mark for the first message; the three that came together share one on its way and
    // one after it, so the last message is covered too.
    expect(backend.count('PUT /user/sessions/a/read') - readsBefore).toBe(3)
  })

  it('plays no tone when the sound is off, and for other sessions only reloads the list', async () => {
    localStorage.setItem('agent_sound', 'off')
    await openWorkbench()
    await openRow('a')
    push('message_receive', { ...message(10), session_id: 'a' })
    push('message_receive', { ...message(20, { content: '别处' }), session_id: 'b' })
    await settle()
    expect(tones).toBe(0)
    expect(bubbles()).not.toContain('别处')
  })

  it('keeps a message that arrives while the newest page is still on its way', async () => {
    await openWorkbench()
    const release = backend.hold((c) => c.url === '/user/sessions/a/messages')
    row('a').click()
    await settle()
    push('message_receive', { ...message(30, { content: '途中到达' }), session_id: 'a' })
    await settle()
    release()
    await settle()
    expect(bubbles()).toEqual(['消息1', '消息2', '途中到达'])
  })

  it('never lets a late conversation or visitor card replace the newer one', async () => {
    backend.state.cards = { a: { name: '卡片A', visitor_id: 'a' }, b: { name: '卡片B', visitor_id: 'b' } }
    await openWorkbench()
    await openRow('b')
    document.querySelector<HTMLElement>('.conversation-header .avatar')!.click()
    await settle()

    const releaseMessages = backend.hold((c) => c.url === '/user/sessions/a/messages')
    const releaseCard = backend.hold((c) => c.url === '/user/visitor-card' && c.params.session_id === 'a')
    await openRow('a')
    await openRow('b')
    releaseMessages()
    releaseCard()
    await settle()

    expect(bubbles()).toEqual(['B 的消息'])
    expect(document.querySelector('.visitor-card .name')!.textContent).toBe('卡片B')
    expect(document.querySelector('.conversation-header .name')!.textContent).toBe('访客b')
  })

  it('closes the conversation when its session ends, and drops the id from the address', async () => {
    const { router } = await openWorkbench()
    await openRow('a')
    expect(router.currentRoute.value.query.session_id).toBe('a')
    push('session_update', { session_id: 'a', status: 2 })
    await settle()
    expect(rowNames()).toEqual(['访客b'])
    expect(document.body.textContent).toContain('欢迎使用在线客服工作台')
    expect(router.currentRoute.value.query.session_id).toBeUndefined()
  })

  it('moves a row with a new message to the top and updates the open conversation header', async () => {
    await openWorkbench()
    await openRow('b')
    push('session_update', { session_id: 'b', status: 1, unread_count: 150, last_msg_id: 99, last_msg_content: '新消息', visitor_name: '韩梅梅' })
    await settle()
    expect(rowNames()).toEqual(['韩梅梅', '访客a'])
    expect(row('b').querySelector('.unread')!.textContent).toBe('99+')
    expect(document.querySelector('.conversation-header .name')!.textContent).toBe('韩梅梅')

    const loads = listLoads()
    push('session_update', { session_id: 'new', status: 0 })
    await settle()
    expect(listLoads()).toBe(loads + 1)
  })

  it('opens the conversation named in the address once the list has it', async () => {
    await openWorkbench('/workspace/chat?session_id=b')
    expect(document.querySelector('.session-row.is-selected')!.getAttribute('data-session-id')).toBe('b')
    expect(bubbles()).toEqual(['B 的消息'])
  })
})

describe('session list', () => {
  it('shows only the rows of the tab chosen last', async () => {
    backend.state.my = [session('mine')]
    backend.state.pending = [session('wait', { serve_status: 0 })]
    await openWorkbench()
    const releasePending = backend.hold((c) => c.url === '/user/sessions' && c.params.status === 'pending')
    const tabs = [...document.querySelectorAll<HTMLElement>('.t-tabs__nav-item')]
    tabs.find((t) => t.textContent?.includes('待接入'))!.click()
    await settle()
    tabs.find((t) => t.textContent?.includes('我的会话'))!.click()
    await settle()
    releasePending()
    await settle()
    expect(rowNames()).toEqual(['访客mine'])
  })

  it('filters loaded rows without asking the backend; the footer follows the unfiltered list', async () => {
    backend.state.my = [session('1', { last_msg_content: '订单 ABC' }), session('2', { last_msg_content: '退款' })]
    await openWorkbench()
    const loads = listLoads()
    const search = document.querySelector<HTMLInputElement>('input[placeholder="搜索会话..."]')!
    search.value = 'abc'
    search.dispatchEvent(new Event('input', { bubbles: true }))
    await settle()
    expect(rowNames()).toEqual(['访客1'])
    expect(document.body.textContent).toContain('没有更多了')
    search.value = 'zzz'
    search.dispatchEvent(new Event('input', { bubbles: true }))
    await settle()
    expect(document.body.textContent).toContain('暂无会话')
    expect(listLoads()).toBe(loads)
  })

  it.each([
    [0, false],
    [1, true],
    [2, true],
    [4, true],
    [5, false],
  ])('with presence %s the accept button shows: %s', async (presence, shown) => {
    backend.state.pending = [session('wait', { serve_status: 0 })]
    await openWorkbench('/workspace/chat', presence)
    const tabs = [...document.querySelectorAll<HTMLElement>('.t-tabs__nav-item')]
    tabs.find((t) => t.textContent?.includes('待接入'))!.click()
    await settle()
    expect(row('wait').textContent).toContain(shown ? '接入' : '机器人')
    expect(!!row('wait').querySelector('button')).toBe(shown)
  })

  it('accepting switches to "我的会话" and opens the accepted conversation', async () => {
    backend.state.pending = [session('wait', { serve_status: 0 })]
    backend.state.messages.wait = [message(5, { content: '转人工' })]
    await openWorkbench()
    const tabs = [...document.querySelectorAll<HTMLElement>('.t-tabs__nav-item')]
    tabs.find((t) => t.textContent?.includes('待接入'))!.click()
    await settle()
    backend.state.my = [session('wait')]
    backend.state.pending = []
    row('wait').querySelector('button')!.click()
    await settle()
    expect(backend.count('PUT /user/sessions/wait/accept')).toBe(1)
    expect(MessagePlugin.success).toHaveBeenCalledWith('接入成功')
    expect(document.querySelector('.t-tabs__nav-item.t-is-active')!.textContent).toContain('我的会话')
    expect(rowNames()).toEqual(['访客wait'])
    expect(bubbles()).toEqual(['转人工'])
  })
})

describe('composer', () => {
  beforeEach(() => {
    backend.state.my = [session('a')]
    backend.state.messages.a = [message(1)]
  })

  async function type(text: string): Promise<void> {
    const input = document.querySelector<HTMLTextAreaElement>('.composer textarea')!
    input.value = text
    input.dispatchEvent(new Event('input', { bubbles: true }))
    await settle()
  }

  async function pressEnter(init: KeyboardEventInit = {}): Promise<KeyboardEvent> {
    const event = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, ...init })
    document.querySelector('.composer textarea')!.dispatchEvent(event)
    await settle()
    return event
  }

  it.each([
    ['blanks only', '   ', {}, undefined],
    ['Shift+Enter', 'hi', { shiftKey: true }, undefined],
    ['Enter during input-method composition', 'hi', { isComposing: true }, undefined],
    ['leading blanks kept', '  hi', {}, '  hi'],
  ])('%s', async (_case, text, keys, sent) => {
    await openWorkbench()
    await openRow('a')
    await type(text)
    await pressEnter(keys)
    expect(backend.bodyOf('POST /user/messages')?.content).toBe(sent)
  })

  it('shows the sent message once when its notification follows, without reloading the list', async () => {
    await openWorkbench()
    await openRow('a')
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    await type('<b>你好</b>')
    await pressEnter()
    expect(backend.bodyOf('POST /user/messages')).toEqual({ session_id: 'a', content: '<b>你好</b>', msg_type: 1 })
    expect((document.querySelector('.composer textarea') as HTMLTextAreaElement).value).toBe('')
    const loads = listLoads()
    push('message_receive', { ...message(backend.state.nextId, { content: '<b>你好</b>', send_type: 2 }), session_id: 'a' })
    await vi.advanceTimersByTimeAsync(600)
    expect(bubbles()).toEqual(['消息1', '<b>你好</b>'])
    expect(document.querySelector('.message.own b')).toBeNull()
    expect(listLoads()).toBe(loads)
  })

  it('keeps the text when sending fails', async () => {
    backend.state.refuse.add('POST /user/messages')
    await openWorkbench()
    await openRow('a')
    await type('重要')
    await pressEnter()
    expect((document.querySelector('.composer textarea') as HTMLTextAreaElement).value).toBe('重要')
    expect(bubbles()).toEqual(['消息1'])
  })

  function choose(chooser: 'image' | 'video' | 'file', file: File): Promise<void> {
    const input = document.querySelector<HTMLInputElement>(`input[data-chooser="${chooser}"]`)!
    Object.defineProperty(input, 'files', { value: [file], configurable: true })
    input.dispatchEvent(new Event('change'))
    return settle()
  }

  function sized(name: string, type: string, size: number): File {
    const file = new File(['x'], name, { type })
    Object.defineProperty(file, 'size', { value: size })
    return file
  }

  it.each([
    ['a BMP through the image button', 'image', sized('scan.BMP', 'image/bmp', 10), '不支持的文件类型'],
    ['one byte over 50 MB', 'file', sized('big.zip', 'application/zip', 50 * 1024 * 1024 + 1), '文件大小不能超过 50MB'],
  ] as const)('refuses %s before uploading', async (_case, chooser, file, toast) => {
    await openWorkbench()
    await openRow('a')
    await choose(chooser, file)
    expect(MessagePlugin.error).toHaveBeenCalledWith(toast)
    expect(backend.count('POST /upload')).toBe(0)
  })

  it.each([
    ['a PDF through the video button is a file', 'video', sized('手册.PDF', 'application/pdf', 2048), 4, '[文件] stored-name.pdf'],
    ['a PNG of exactly 50 MB is an image', 'image', sized('a.PNG', 'image/png', 50 * 1024 * 1024), 2, '[图片]'],
    ['a video by its type', 'file', sized('clip.mp4', 'video/mp4', 10), 5, '[视频]'],
  ] as const)('%s', async (_case, chooser, file, msgType, label) => {
    await openWorkbench()
    await openRow('a')
    const messagePages = backend.count('GET /user/sessions/a/messages')
    await choose(chooser, file)
    expect(backend.bodyOf('POST /user/messages')).toEqual({
      session_id: 'a',
      content: label,
      msg_type: msgType,
      file_url: '/uploads/stored.bin',
      file_name: 'stored-name.pdf',
      file_size: 2048,
    })
    // The conversation is read again so that the stored message replaces the placeholder.
    expect(backend.count('GET /user/sessions/a/messages')).toBe(messagePages + 1)
    expect(document.querySelector('.upload-overlay')).toBeNull()
  })
})

describe('older messages', () => {
  async function scrollToTop(): Promise<void> {
    const area = document.querySelector<HTMLElement>('.message-area')!
    area.scrollTop = 0
    area.dispatchEvent(new Event('scroll'))
    await settle()
  }

  it('asks for 20 before the oldest held, puts them above, and stops when a page repeats what is held', async () => {
    backend.state.my = [session('a')]
    backend.state.messages.a = Array.from({ length: 60 }, (_, i) => message(i + 1))
    await openWorkbench()
    await openRow('a')
    expect(bubbles()[0]).toBe('消息11')

    await scrollToTop()
    expect(backend.calls.at(-1)!.params).toEqual({ page_size: 20, last_id: 11 })
    expect(bubbles().slice(0, 2)).toEqual(['消息1', '消息2'])
    expect(bubbles()).toHaveLength(60)

    // The backend now repeats a held page: the end of the history.
    backend.state.messages.a = [message(1), message(2)]
    const before = backend.count('GET /user/sessions/a/messages')
    await scrollToTop()
    await scrollToTop()
    expect(backend.count('GET /user/sessions/a/messages')).toBe(before + 1)
  })

  it('asks for nothing older while the newest page is still loading', async () => {
    backend.state.my = [session('a'), session('b')]
    backend.state.messages.a = Array.from({ length: 60 }, (_, i) => message(i + 1))
    backend.state.messages.b = [message(100)]
    await openWorkbench()
    await openRow('b')
    const release = backend.hold((c) => c.url === '/user/sessions/a/messages')
    await openRow('a')
    // Emptied for loading, the view sits at its top and reports so.
    await scrollToTop()
    release()
    await settle()
    expect(backend.calls.filter((c) => c.url === '/user/sessions/a/messages').map((c) => c.params)).toEqual([undefined])
    await scrollToTop()
    expect(backend.calls.at(-1)!.params).toEqual({ page_size: 20, last_id: 11 })
  })

  it('a failed older page shows its toast and may be retried', async () => {
    backend.state.my = [session('a')]
    backend.state.messages.a = [message(5), message(6)]
    vi.spyOn(console, 'error').mockImplementation(() => undefined)
    await openWorkbench()
    await openRow('a')
    backend.state.refuse.add('GET /user/sessions/:id/messages')
    await scrollToTop()
    expect(MessagePlugin.error).toHaveBeenCalledWith('加载更早消息失败')
    backend.state.refuse.clear()
    await scrollToTop()
    expect(backend.calls.at(-1)!.params).toEqual({ page_size: 20, last_id: 5 })
  })
})

describe('session actions', () => {
  beforeEach(() => {
    backend.state.my = [session('a', { visitor_name: '' })]
    backend.state.messages.a = [message(1)]
    backend.state.users = [
      { user_id: 2, username: 'agent_wang', real_name: '王强' },
      { user_id: 3, username: 'agent_chen', real_name: '' },
    ]
  })

  it('transfers only with a target; a candidate without a name is offered by its username', async () => {
    await openWorkbench()
    await openRow('a')
    button('转接').click()
    await settle()
    expect(backend.calls.find((c) => c.url === '/tenant/users')!.params).toEqual({ status: 'active' })
    button('确认转接').click()
    await settle()
    expect(MessagePlugin.warning).toHaveBeenCalledWith('请选择坐席')
    expect(backend.count('PUT /user/sessions/a/transfer')).toBe(0)

    dialog('转接会话').querySelector<HTMLElement>('.t-select .t-input')!.click()
    await settle()
    // The drop-down draws on a later turn.
    await vi.waitFor(() => expect(document.querySelectorAll('.t-select-option').length).toBeGreaterThan(0))
    const options = [...document.querySelectorAll<HTMLElement>('.t-select-option')]
    expect(options.map((o) => o.textContent?.trim())).toEqual(['王强', 'agent_chen'])
    options[1]!.click()
    await settle()
    button('确认转接').click()
    await settle()
    expect(backend.bodyOf('PUT /user/sessions/a/transfer')).toEqual({ to_user_id: 3 })
    expect(MessagePlugin.success).toHaveBeenCalledWith('转接成功')

    // The candidates are read once per page.
    button('转接').click()
    await settle()
    expect(backend.count('GET /tenant/users')).toBe(1)
  })

  it('creates a ticket from the conversation, and not with an empty title', async () => {
    await openWorkbench()
    await openRow('a')
    button('创建工单').click()
    await settle()
    const title = document.querySelector<HTMLInputElement>('input[placeholder="请输入工单标题"]')!
    expect(title.value).toBe('[访客] ')
    expect(document.querySelector('.linked')!.textContent).toBe('访客 (#a-visito)')

    title.value = ''
    title.dispatchEvent(new Event('input', { bubbles: true }))
    await settle()
    button('创建').click()
    await settle()
    expect(document.body.textContent).toContain('请输入工单标题')
    expect(backend.count('POST /tenant/tickets')).toBe(0)

    title.value = '[访客] 退款问题'
    title.dispatchEvent(new Event('input', { bubbles: true }))
    await settle()
    button('创建').click()
    await settle()
    expect(backend.bodyOf('POST /tenant/tickets')).toEqual({
      title: '[访客] 退款问题',
      content: '',
      priority: 'medium',
      source: 'chat',
      session_id: 'a',
      visitor_id: 'a-visitor-0000-0000',
      visitor_name: '访客',
    })
    expect(MessagePlugin.success).toHaveBeenCalledWith('工单创建成功')
  })

  it.each([
    ['cancelling leaves everything as it was', '取消', 0],
    ['confirming ends the session', '确认', 1],
  ])('%s', async (_case, choice, closes) => {
    await openWorkbench()
    await openRow('a')
    button('结束').click()
    await settle()
    expect(document.body.textContent).toContain('确定要结束会话？')
    button(choice).click()
    await settle()
    expect(backend.count('PUT /user/sessions/a/close')).toBe(closes)
    expect(!!document.querySelector('.conversation-header')).toBe(closes === 0)
    if (closes) expect(MessagePlugin.success).toHaveBeenCalledWith('会话已结束')
  })

  it('shows a card without contact lines as name, id and figures only', async () => {
    backend.state.cards = { a: { name: '', visitor_id: 'abcdefgh-1234', total_sessions: 4 } }
    await openWorkbench()
    await openRow('a')
    document.querySelector<HTMLElement>('.conversation-header .avatar')!.click()
    await settle()
    const card = document.querySelector('.visitor-card')!
    expect(card.querySelector('.name')!.textContent).toBe('访客')
    expect(card.querySelector('.id')!.textContent).toBe('ID: abcdefgh')
    expect(card.querySelectorAll('.line')).toHaveLength(0)
    expect(card.querySelector('.number')!.textContent).toBe('4')
    expect(card.textContent).not.toContain('首次访问')
  })
})
