import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useAgentStatusStore } from '@/stores/agentStatus'
import { envelope, stubHttp } from '../helpers/http-stub'

beforeEach(() => {
  setActivePinia(createPinia())
})

const GREY = '#8c8c8c'
const AMBER = '#faad14'

describe('derived members of a presence code', () => {
  it.each([
    [0, '离线', GREY, false, false],
    [1, '在线', '#52c41a', true, true],
    [2, '忙碌', AMBER, true, false],
    [3, '离开', AMBER, true, false],
    [4, '小休', AMBER, true, false],
    [5, '隐身', '#d9d9d9', false, false],
    [6, '离线', GREY, false, false],
    [-1, '离线', GREY, false, false],
  ])('code %i: %s', (code, text, color, online, accept) => {
    const store = useAgentStatusStore()
    store.currentStatus = code
    expect(store.statusText).toBe(text)
    expect(store.statusColor).toBe(color)
    expect(store.isOnline).toBe(online)
    expect(store.canAccept).toBe(accept)
  })

  it('takes names from the backend list and everything else from the code', () => {
    const store = useAgentStatusStore()
    store.allStatuses = [{ code: 1, name: '接待中' }]
    store.currentStatus = 1
    expect(store.statusText).toBe('接待中')
    // A code the list leaves out reads "离线" but keeps its own colour and flags.
    store.currentStatus = 2
    expect(store.statusText).toBe('离线')
    expect(store.statusColor).toBe(AMBER)
    expect(store.isOnline).toBe(true)
  })
})

describe('reading the presence', () => {
  it.each([
    ['status and list', { status: 3, all_status: [{ code: 3, name: '外出' }, { code: 1, name: '上线' }] }, 3, ['外出', '上线'], '外出'],
    ['no status', { all_status: [{ code: 0, name: '下线' }] }, 0, ['下线'], '下线'],
    ['no list', { status: 2 }, 2, ['离线', '在线', '忙碌', '离开', '小休', '隐身'], '忙碌'],
    ['an empty list', { status: 1, all_status: [] }, 1, [], '离线'],
    ['codes as text', { status: '4', all_status: [{ code: '4', name: '小憩' }] }, 4, ['小憩'], '小憩'],
  ])('an answer with %s', async (_name, data, status, names, text) => {
    stubHttp(() => ({ body: envelope(data) }))
    const store = useAgentStatusStore()
    await store.fetchStatus()
    expect(store.currentStatus).toBe(status)
    expect(store.allStatuses.map((entry) => entry.name)).toEqual(names)
    expect(store.statusText).toBe(text)
    expect(store.loading).toBe(false)
  })

  it('keeps the values when the read fails, without throwing', async () => {
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => undefined)
    const store = useAgentStatusStore()
    store.currentStatus = 2
    stubHttp(() => ({ fail: 'network' }))
    await expect(store.fetchStatus()).resolves.toBeUndefined()
    expect(store.currentStatus).toBe(2)
    expect(store.loading).toBe(false)
    expect(consoleError.mock.calls[0]![0]).toBe('[AgentStatus] 获取在线状态失败:')
  })

  it('shows loading while the read runs', async () => {
    let answer!: () => void
    stubHttp(() => new Promise((done) => (answer = () => done({ body: envelope({ status: 1 }) }))))
    const store = useAgentStatusStore()
    const pending = store.fetchStatus()
    expect(store.loading).toBe(true)
    await vi.waitFor(() => expect(answer).toBeTypeOf('function'))
    answer()
    await pending
    expect(store.loading).toBe(false)
  })
})

describe('changing the presence', () => {
  it.each([
    ['the answered code', { status: 2 }, 1, 2],
    ['the requested code when the answer has none', null, 4, 4],
  ])('shows %s', async (_name, data, requested, shown) => {
    const stub = stubHttp(() => ({ body: envelope(data) }))
    const store = useAgentStatusStore()
    await store.changeStatus(requested)
    expect(JSON.parse(stub.calls[0]!.data)).toEqual({ status: requested })
    expect(store.currentStatus).toBe(shown)
  })

  it('leaves the code and fails for the caller when refused', async () => {
    stubHttp(() => ({ body: envelope(null, 400, '在线状态无效') }))
    const store = useAgentStatusStore()
    store.currentStatus = 1
    await expect(store.changeStatus(9)).rejects.toThrow('在线状态无效')
    expect(store.currentStatus).toBe(1)
  })
})
