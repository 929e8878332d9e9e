import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { MockInstance } from 'vitest'
import { RealtimeChannel } from '@/stores/realtime'
import { FakeWebSocket } from './helpers/fake-websocket'
import { setPageURL } from './helpers/page'

const WS_URL = 'ws://127.0.0.1:8600/ws'
const UUID_V7 = /^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/

let log: MockInstance<typeof console.log>
let errors: MockInstance<typeof console.error>

beforeEach(() => {
  vi.useFakeTimers()
  FakeWebSocket.instances = []
  vi.stubGlobal('WebSocket', FakeWebSocket)
  window.__DESKTOP_WS__ = WS_URL
  log = vi.spyOn(console, 'log').mockImplementation(() => undefined)
  vi.spyOn(console, 'warn').mockImplementation(() => undefined)
  errors = vi.spyOn(console, 'error').mockImplementation(() => undefined)
})

afterEach(() => {
  delete window.__DESKTOP_WS__
})

const sockets = () => FakeWebSocket.instances
const lastSocket = () => {
  const socket = sockets().at(-1)
  if (!socket) throw new Error('no socket opened')
  return socket
}
const tick = (ms = 0) => vi.advanceTimersByTimeAsync(ms)
const logged = (text: string) => log.mock.calls.some((call) => call[0] === text)

/** Opens the newest socket and answers its authentication request with `reply`. */
async function openAndAuthenticate(reply: unknown = { code: 0, data: { user_id: 1 } }, xCode = '200'): Promise<FakeWebSocket> {
  await tick()
  const socket = lastSocket()
  socket.serverOpen()
  await tick(10)
  socket.answer(socket.lastRequestId(), reply, xCode)
  await tick()
  return socket
}

async function connected(token = 'tok'): Promise<{ channel: RealtimeChannel; socket: FakeWebSocket }> {
  const channel = new RealtimeChannel()
  const pending = channel.connect(token)
  const socket = await openAndAuthenticate()
  await pending
  return { channel, socket }
}

function settle<T>(promise: Promise<T>): { state: () => 'pending' | 'resolved' | 'rejected'; value: () => unknown } {
  let state: 'pending' | 'resolved' | 'rejected' = 'pending'
  let value: unknown
  promise.then(
    (v) => {
      state = 'resolved'
      value = v
    },
    (e: unknown) => {
      state = 'rejected'
      value = e
    },
  )
  return { state: () => state, value: () => value }
}

describe('connecting', () => {
  it('authenticates over the socket with the token and then runs the connection callbacks', async () => {
    const channel = new RealtimeChannel()
    const calls: string[] = []
    channel.onConnected(() => calls.push('first'))
    channel.onConnected(() => {
      throw new Error('broken callback')
    })
    channel.onConnected(() => calls.push('third'))
    const outcome = settle(channel.connect('tok'))
    await tick()
    const socket = lastSocket()
    expect(socket.url).toBe(WS_URL)
    socket.serverOpen()
    expect(channel.isConnected).toBe(true)
    await tick(9)
    expect(socket.requests()).toHaveLength(0)
    await tick(1)
    const [auth] = socket.requests()
    expect(auth).toMatchObject({ method: 'GET', path: '/api/v1/current-user', body: {} })
    expect(auth!.headers.Authorization).toBe('Bearer tok')
    expect(auth!.headers['X-Request-ID']).toMatch(UUID_V7)
    expect(outcome.state()).toBe('pending')
    socket.answer(auth!.headers['X-Request-ID']!, { code: 0, data: {} })
    await tick()
    expect(outcome.state()).toBe('resolved')
    expect(calls).toEqual(['first', 'third'])
    expect(errors).toHaveBeenCalledWith('[WebSocket] cb error:', expect.any(Error))
    expect(logged('[WebSocket] 认证成功')).toBe(true)
  })

  it('does not put a second "Bearer " in front of a token that has one', async () => {
    const channel = new RealtimeChannel()
    void channel.connect('Bearer abc')
    await tick()
    lastSocket().serverOpen()
    await tick(10)
    expect(lastSocket().requests()[0]!.headers.Authorization).toBe('Bearer abc')
  })

  it('shares one socket and one outcome between concurrent callers', async () => {
    const channel = new RealtimeChannel()
    const first = channel.connect('tok')
    const second = channel.connect('tok')
    expect(second).toBe(first)
    await openAndAuthenticate()
    await expect(Promise.all([first, second])).resolves.toEqual([undefined, undefined])
    expect(sockets()).toHaveLength(1)
    await channel.connect('tok')
    expect(sockets()).toHaveLength(1)
    expect(logged('[WebSocket] 已经连接，跳过')).toBe(true)
  })

  it('fails every concurrent caller alike when the socket errors, and drops the endpoint cache', async () => {
    localStorage.setItem('ws_endpoint', JSON.stringify({ url: 'ws://old/ws', timestamp: Date.now() }))
    const channel = new RealtimeChannel()
    const first = settle(channel.connect('tok'))
    const second = settle(channel.connect('tok'))
    await tick()
    lastSocket().serverError()
    await tick()
    expect(first.state()).toBe('rejected')
    expect(second.value()).toBe(first.value())
    expect(first.value()).toBeInstanceOf(Event)
    expect(localStorage.getItem('ws_endpoint')).toBeNull()
    expect(channel.connectPromise).toBeNull()
  })

  it('gives up after 5 s without an open event, closes the socket and reconnects', async () => {
    const channel = new RealtimeChannel()
    const outcome = settle(channel.connect('tok'))
    await tick(4999)
    expect(outcome.state()).toBe('pending')
    await tick(1)
    expect(outcome.state()).toBe('rejected')
    expect((outcome.value() as Error).message).toBe('WebSocket 连接超时')
    // The close event of a client close() arrives a moment later.
    await tick(1)
    expect(sockets()[0]!.readyState).toBe(FakeWebSocket.CLOSED)
    // The close of the abandoned socket schedules an immediate reconnection.
    await tick(1)
    expect(sockets()).toHaveLength(2)
    expect(lastSocket().url).toBe(WS_URL)
  })

  it('keeps the socket open when authentication is refused', async () => {
    const channel = new RealtimeChannel()
    const callback = vi.fn()
    channel.onConnected(callback)
    const outcome = settle(channel.connect('tok'))
    await openAndAuthenticate({ code: 401, message: '登录已过期' }, '401')
    expect(outcome.state()).toBe('rejected')
    expect((outcome.value() as Error).message).toBe('登录已过期')
    expect(channel.isConnected).toBe(true)
    expect(lastSocket().readyState).toBe(FakeWebSocket.OPEN)
    expect(callback).not.toHaveBeenCalled()
  })

  it('fails when the socket cannot even be created', async () => {
    window.__DESKTOP_WS__ = 'not a url'
    vi.stubGlobal(
      'WebSocket',
      class {
        constructor() {
          throw new SyntaxError('invalid url')
        }
      },
    )
    const channel = new RealtimeChannel()
    await expect(channel.connect('tok')).rejects.toThrow('invalid url')
    expect(channel.connectPromise).toBeNull()
    expect(errors).toHaveBeenCalledWith('创建 WebSocket 连接失败:', expect.any(SyntaxError))
  })
})

describe('socket address', () => {
  it.each([
    ['the injected address', 'wss://api.example.test/ws', 'http://localhost:3000/admin/login', 'wss://api.example.test/ws'],
    ['the page origin over http', '', 'http://127.0.0.1:8680/admin/login', 'ws://127.0.0.1:8680/ws'],
    ['the page origin over https', undefined, 'https://console.example.test/admin/', 'wss://console.example.test/ws'],
  ])('uses %s', async (_name, injected, page, expected) => {
    if (injected === undefined) delete window.__DESKTOP_WS__
    else window.__DESKTOP_WS__ = injected
    setPageURL(page)
    expect(await new RealtimeChannel().getWsUrl()).toBe(expected)
  })
})

describe('requests', () => {
  it('refuses to send while not connected', async () => {
    const channel = new RealtimeChannel()
    await expect(channel.send({ method: 'GET', path: '/api/v1/x' })).rejects.toThrow('WebSocket 未就绪')
  })

  it('frames a request with the caller headers, a request id and the token', async () => {
    const { channel, socket } = await connected('tok')
    void channel.send({ method: 'post', path: '/api/v1/sessions/1/read', headers: { 'X-Trace': '7' } })
    void channel.send({ method: 'get', path: '/api/v1/x', body: { a: 1 }, token: 'other' })
    await tick()
    const [, first, second] = socket.requests()
    expect(first).toMatchObject({ method: 'POST', path: '/api/v1/sessions/1/read', body: {} })
    expect(first!.headers).toMatchObject({ 'X-Trace': '7', Authorization: 'Bearer tok' })
    expect(second).toMatchObject({ method: 'GET', body: { a: 1 } })
    expect(second!.headers.Authorization).toBe('Bearer other')
    expect(first!.headers['X-Request-ID']).not.toBe(second!.headers['X-Request-ID'])
  })

  it('waits for a connection in progress before sending', async () => {
    const channel = new RealtimeChannel()
    void channel.connect('tok')
    const answer = channel.send({ method: 'GET', path: '/api/v1/ping' })
    const socket = await openAndAuthenticate()
    await tick()
    socket.answer(socket.lastRequestId(), { code: 0, data: 'pong' })
    await expect(answer).resolves.toEqual({ code: 0, data: 'pong' })
  })

  it.each([
    ['2xx with code 0', '200', { code: 0, data: 1 }, undefined, { resolves: { code: 0, data: 1 } }],
    ['2xx without code', '204', { data: 2 }, undefined, { resolves: { data: 2 } }],
    ['2xx without body', '200', undefined, undefined, { resolves: {} }],
    ['2xx with a non-zero code', '200', { code: 3, message: '无权限' }, undefined, { rejects: '无权限' }],
    ['2xx with a non-zero code and no message', '200', { code: 3 }, 'OK', { rejects: '请求失败' }],
    ['missing X-Code', null, { code: 0, data: 1 }, undefined, { rejects: '请求失败' }],
    ['an error status with a message', '500', { code: 500, message: '内部错误' }, 'Internal', { rejects: '内部错误' }],
    ['an error status with only X-Msg', '404', {}, 'Not Found', { rejects: 'Not Found' }],
    ['an error status with nothing', '400', undefined, undefined, { rejects: '请求失败' }],
  ])('answer with %s', async (_name, xCode, body, xMsg, expected) => {
    const { channel, socket } = await connected()
    const answer = channel.send({ method: 'GET', path: '/api/v1/x' })
    await tick()
    socket.answer(socket.lastRequestId(), body, xCode, xMsg)
    if ('resolves' in expected) await expect(answer).resolves.toEqual(expected.resolves)
    else await expect(answer).rejects.toThrow(expected.rejects)
    expect(channel.pendingRequests.size).toBe(0)
  })

  it('times a request out after 30 s and ignores its late answer', async () => {
    const { channel, socket } = await connected()
    const late = settle(channel.send({ method: 'GET', path: '/api/v1/slow' }))
    await tick()
    const lateId = socket.lastRequestId()
    await tick(29999)
    expect(late.state()).toBe('pending')
    await tick(1)
    expect(late.state()).toBe('rejected')
    expect((late.value() as Error).message).toBe('请求超时')
    socket.answer(lateId, { code: 0, data: 'too late' })
    await tick()
    expect(late.state()).toBe('rejected')
    const next = channel.send({ method: 'GET', path: '/api/v1/fast' })
    await tick()
    socket.answer(socket.lastRequestId(), { code: 0, data: 'ok' })
    await expect(next).resolves.toEqual({ code: 0, data: 'ok' })
  })

  it('fails every pending request when the socket closes, then reconnects', async () => {
    const { channel, socket } = await connected()
    const a = settle(channel.send({ method: 'GET', path: '/api/v1/a' }))
    const b = settle(channel.send({ method: 'GET', path: '/api/v1/b' }))
    await tick()
    socket.serverClose()
    await tick()
    for (const outcome of [a, b]) {
      expect(outcome.state()).toBe('rejected')
      expect((outcome.value() as Error).message).toBe('WebSocket 连接已关闭')
    }
    expect(channel.pendingRequests.size).toBe(0)
    expect(channel.isConnected).toBe(false)
    expect(sockets()).toHaveLength(2)
  })

  it('drops frames that are not JSON or lack a request id', async () => {
    const { channel, socket } = await connected()
    const pending = settle(channel.send({ method: 'GET', path: '/api/v1/a' }))
    await tick()
    socket.serverPush('{not json')
    socket.serverPush({ type: 'resp', headers: { 'X-Code': '200' }, body: { code: 0 } })
    socket.serverPush({ type: 'resp', headers: { 'X-Request-ID': 'unknown', 'X-Code': '200' }, body: { code: 0 } })
    await tick()
    expect(pending.state()).toBe('pending')
    expect(errors).toHaveBeenCalledWith('[WebSocket] 解析消息失败:', expect.any(SyntaxError), '{not json')
  })
})

describe('reconnection', () => {
  it('retries after 0, 1, 2, 4, 8, 16, 30 and 30 s, and starts over after a success', async () => {
    const { channel, socket } = await connected('tok')
    socket.serverClose()
    const delays = [0, 1000, 2000, 4000, 8000, 16000, 30000, 30000]
    for (const [attempt, delay] of delays.entries()) {
      const before = sockets().length
      if (delay > 0) {
        await tick(delay - 1)
        expect(sockets().length, `attempt ${attempt + 1} came early`).toBe(before)
      }
      await tick(delay > 0 ? 1 : 0)
      expect(sockets().length, `attempt ${attempt + 1} did not start`).toBe(before + 1)
      const label = delay === 0 ? '立即' : `${delay / 1000}秒后`
      expect(logged(`[${label}]尝试重连... (第${attempt + 1}次)`)).toBe(true)
      // The backend refuses the connection.
      lastSocket().serverError()
      lastSocket().serverClose()
      await tick()
    }
    // The next attempt, still at 30 s, succeeds; the one after a later drop is immediate again.
    await tick(30000)
    const reconnected = await openAndAuthenticate()
    expect(reconnected.requests()[0]!.headers.Authorization).toBe('Bearer tok')
    expect(logged('[WebSocket] 重连成功')).toBe(true)
    expect(channel.reconnectAttempts).toBe(0)
    const count = sockets().length
    reconnected.serverClose()
    await tick()
    expect(sockets()).toHaveLength(count + 1)
  })

  it('keeps the token of its latest connect, not a token refreshed elsewhere', async () => {
    const { socket } = await connected('first-token')
    localStorage.setItem('token', 'refreshed-token')
    socket.serverClose()
    const again = await openAndAuthenticate()
    expect(again.requests()[0]!.headers.Authorization).toBe('Bearer first-token')
  })

  it('opens nothing after disconnect until connect is called again', async () => {
    const { channel, socket } = await connected()
    const forgotten = settle(channel.send({ method: 'GET', path: '/api/v1/a' }))
    await tick()
    channel.disconnect()
    expect(channel.isConnected).toBe(false)
    expect(channel.ws).toBeNull()
    await tick(10 * 60_000)
    expect(sockets()).toHaveLength(1)
    expect(socket.readyState).toBe(FakeWebSocket.CLOSED)
    expect(forgotten.state()).toBe('pending')
    expect(channel.pendingRequests.size).toBe(0)
    // No heartbeat on a closed channel either.
    expect(socket.sent.filter((text) => text.includes('ping'))).toHaveLength(0)
    const outcome = settle(channel.connect('tok'))
    await openAndAuthenticate()
    expect(outcome.state()).toBe('resolved')
    expect(sockets()).toHaveLength(2)
  })

  it('stops a scheduled reconnection and a running retry loop on disconnect', async () => {
    const { channel, socket } = await connected()
    socket.serverClose()
    await tick()
    // First retry is running; the backend refuses it, and the next one is 1 s away.
    lastSocket().serverError()
    lastSocket().serverClose()
    await tick()
    const count = sockets().length
    channel.disconnect()
    await tick(120_000)
    expect(sockets()).toHaveLength(count)
  })

  it('a disconnect during a connection attempt ends that attempt', async () => {
    const channel = new RealtimeChannel()
    const outcome = settle(channel.connect('tok'))
    await tick()
    channel.disconnect()
    await tick(60_000)
    expect(outcome.state()).toBe('rejected')
    expect(sockets()).toHaveLength(1)
  })
})

describe('heartbeat', () => {
  it('pings every 60 s while open and stops when the socket closes', async () => {
    const { socket } = await connected()
    const pings = () => socket.sent.filter((text) => JSON.parse(text).type === 'ping')
    // Authentication took 10 ms of the first interval.
    await tick(60000 - 10 - 1)
    expect(pings()).toHaveLength(0)
    await tick(1)
    expect(pings()).toEqual(['{"type":"ping"}'])
    expect(logged('[WebSocket] 发送心跳 ping')).toBe(true)
    await tick(60000)
    expect(pings()).toHaveLength(2)
    socket.serverClose()
    // Fail the reconnection attempts so that only the old socket is watched.
    await tick(120000)
    expect(pings()).toHaveLength(2)
  })
})

describe('notifications', () => {
  it('calls every handler of the event in order, past one that throws', async () => {
    const { channel, socket } = await connected()
    const seen: string[] = []
    channel.on('message_receive', (data) => seen.push(`a:${JSON.stringify(data)}`))
    channel.on('message_receive', () => {
      throw new Error('handler broke')
    })
    channel.on('message_receive', (data) => seen.push(`c:${JSON.stringify(data)}`))
    channel.on('session_update', () => seen.push('other event'))
    socket.serverPush({ type: 'notify', event: 'message_receive', data: { id: 9 } })
    expect(seen).toEqual(['a:{"id":9}', 'c:{"id":9}'])
    expect(errors).toHaveBeenCalledWith('[WebSocket] 通知处理器执行失败 (message_receive):', expect.any(Error))
  })

  it('unsubscribes exactly one subscription, also of a handler subscribed twice', async () => {
    const { channel, socket } = await connected()
    const shared = vi.fn()
    const other = vi.fn()
    const dropFirst = channel.on('session_update', shared)
    channel.on('session_update', shared)
    channel.on('session_update', other)
    dropFirst()
    dropFirst()
    socket.serverPush({ type: 'notify', event: 'session_update', data: 1 })
    expect(shared).toHaveBeenCalledTimes(1)
    expect(other).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['one handler', (ch: RealtimeChannel, h: () => void) => ch.off('agent_status_changed', h), [0, 1]],
    ['every handler', (ch: RealtimeChannel) => ch.off('agent_status_changed'), [0, 0]],
  ])('off removes %s of the event', async (_name, remove, expected) => {
    const { channel, socket } = await connected()
    const first = vi.fn()
    const second = vi.fn()
    channel.on('agent_status_changed', first)
    channel.on('agent_status_changed', second)
    remove(channel, first)
    socket.serverPush({ type: 'notify', event: 'agent_status_changed', data: null })
    expect([first.mock.calls.length, second.mock.calls.length]).toEqual(expected)
  })

  it('runs a connection callback at once when already connected, until it is removed', async () => {
    const { channel, socket } = await connected()
    const callback = vi.fn()
    const remove = channel.onConnected(callback)
    expect(callback).toHaveBeenCalledTimes(1)
    remove()
    socket.serverClose()
    await openAndAuthenticate()
    expect(callback).toHaveBeenCalledTimes(1)
  })
})

describe('endpoint cache', () => {
  const now = new Date('2025-03-01T08:00:00Z').getTime()

  it.each([
    ['a fresh entry', JSON.stringify({ url: 'wss://a/ws', timestamp: now - 1000 }), 'wss://a/ws', true],
    ['an entry older than 24 h', JSON.stringify({ url: 'wss://a/ws', timestamp: now - 86_400_000 }), null, false],
    ['an entry without a time', JSON.stringify({ url: 'wss://a/ws' }), null, false],
    ['no entry', null, null, false],
    ['garbage', '{oops', null, true],
  ])('loads %s', (_name, stored, expected, kept) => {
    vi.setSystemTime(now)
    if (stored !== null) localStorage.setItem('ws_endpoint', stored)
    const channel = new RealtimeChannel()
    expect(channel.loadCachedWsUrl()).toBe(expected)
    expect(channel.cachedWsUrl).toBe(expected)
    expect(localStorage.getItem('ws_endpoint') !== null).toBe(kept && stored !== null)
  })

  it('saves and clears the entry', () => {
    vi.setSystemTime(now)
    const channel = new RealtimeChannel()
    channel.saveCachedWsUrl('wss://b/ws')
    expect(JSON.parse(localStorage.getItem('ws_endpoint')!)).toEqual({ url: 'wss://b/ws', timestamp: now })
    expect(new RealtimeChannel().loadCachedWsUrl()).toBe('wss://b/ws')
    channel.clearCachedWsUrl()
    expect(localStorage.getItem('ws_endpoint')).toBeNull()
    expect(channel.cachedWsUrl).toBeNull()
  })
})

describe('service discovery', () => {
  it.each([
    ['a recommended address', 200, { code: 0, data: { recommended: { url: 'wss://r/ws' } } }, { resolves: 'wss://r/ws' }],
    ['an error status', 503, { code: 0 }, { rejects: '服务发现失败: 503' }],
    ['a refusal', 200, { code: 7, message: '租户已停用' }, { rejects: '租户已停用' }],
    ['no data', 200, { code: 0 }, { rejects: '服务发现返回错误' }],
  ])('with %s', async (_name, status, body, expected) => {
    window.__DESKTOP_BACKEND__ = 'http://backend.test'
    const fetchStub = vi.fn(async () => new Response(JSON.stringify(body), { status }))
    vi.stubGlobal('fetch', fetchStub)
    const channel = new RealtimeChannel()
    delete window.__DESKTOP_BACKEND__
    const result = channel.discoverService()
    if ('resolves' in expected) await expect(result).resolves.toBe(expected.resolves)
    else await expect(result).rejects.toThrow(expected.rejects)
    expect(fetchStub).toHaveBeenCalledWith('http://backend.test/api/v1/service-discovery')
  })
})
