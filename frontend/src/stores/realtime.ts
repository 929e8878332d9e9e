import { v7 as uuidv7 } from 'uuid'
import type { ApiEnvelope } from '@/api/types'

/** Stand-in for the injected backend origin when the page runs outside the desktop host. */
const DEV_BACKEND_ORIGIN = 'http://127.0.0.1:8600'
const WS_ENDPOINT_KEY = 'ws_endpoint'
const WS_ENDPOINT_TTL_MS = 24 * 60 * 60 * 1000

export const CONNECT_TIMEOUT_MS = 5000
export const REQUEST_TIMEOUT_MS = 30000
export const HEARTBEAT_INTERVAL_MS = 60000
const AUTH_DELAY_MS = 10

export interface ChannelRequest {
  method: string
  path: string
  body?: unknown
  headers?: Record<string, string>
  token?: string
}

interface AnswerFrame {
  type: 'resp'
  headers?: Record<string, string | undefined>
  body?: Partial<ApiEnvelope>
}

interface NotifyFrame {
  type: 'notify'
  event: string
  data: unknown
}

type Frame = AnswerFrame | NotifyFrame | { type?: string; [key: string]: unknown }

export type NotifyHandler = (data: unknown) => void
type Subscription = { handler: NotifyHandler }

interface Pending {
  resolve: (envelope: ApiEnvelope) => void
  reject: (err: Error) => void
  timer: ReturnType<typeof setTimeout>
}

function withBearer(token: string): string {
  return token.startsWith('Bearer ') ? token : `Bearer ${token}`
}

/**
 * The one WebSocket to the backend: request/answer pairs correlated by
 * X-Request-ID, server notifications, a heartbeat and reconnection with back-off.
 */
export class RealtimeChannel {
  ws: WebSocket | null = null
  isConnected = false
  pendingRequests = new Map<string, Pending>()
  reconnectTimer: ReturnType<typeof setTimeout> | null = null
  heartbeatTimer: ReturnType<typeof setInterval> | null = null
  token: string | null = null
  notifyHandlers = new Map<string, Subscription[]>()
  connectionHandlers: Array<() => void> = []
  cachedWsUrl: string | null = null
  serviceDiscoveryUrl: string
  reconnectAttempts = 0
  maxReconnectDelay = 30000
  connectPromise: Promise<void> | null = null

  private connectTimer: ReturnType<typeof setTimeout> | null = null
  // Bumped by disconnect(): a reconnection begun before it must not schedule another.
  private generation = 0
  // Sockets closed on purpose: their close event must not bring a reconnection.
  private readonly closedByDisconnect = new WeakSet<WebSocket>()

  constructor() {
    const backend = typeof window !== 'undefined' && window.__DESKTOP_BACKEND__ ? window.__DESKTOP_BACKEND__ : DEV_BACKEND_ORIGIN
    this.serviceDiscoveryUrl = `${backend}/api/v1/service-discovery`
  }

  connect(token: string): Promise<void> {
    if (this.ws && this.isConnected) {
      console.log('[WebSocket] 已经连接，跳过')
      return Promise.resolve()
    }
    if (this.connectPromise) {
      console.log('[WebSocket] 连接正在进行中，复用现有连接 Promise')
      return this.connectPromise
    }
    this.token = token
    let resolve!: () => void
    let reject!: (err: unknown) => void
    const attempt = new Promise<void>((res, rej) => {
      resolve = res
      reject = rej
    })
    this.connectPromise = attempt
    void this.openSocket(attempt, token, resolve, reject)
    return attempt
  }

  private async openSocket(
    attempt: Promise<void>,
    token: string,
    resolve: () => void,
    rejectAttempt: (err: unknown) => void,
  ): Promise<void> {
    let settled = false
    const reject = (err: unknown) => {
      if (settled) return
      settled = true
      rejectAttempt(err)
    }
    const finish = () => {
      if (settled) return
      settled = true
      resolve()
    }
    const clearAttempt = () => {
      if (this.connectPromise === attempt) this.connectPromise = null
    }
    let socket: WebSocket | null = null
    const stopConnectTimer = () => {
      if (this.connectTimer !== null && this.connectTimer === timer) {
        clearTimeout(this.connectTimer)
        this.connectTimer = null
      }
    }

    const timer = setTimeout(() => {
      console.warn('[WebSocket] 连接超时，使用 HTTP 降级')
      clearAttempt()
      if (socket) {
        socket.close()
        if (this.ws === socket) this.ws = null
      }
      reject(new Error('WebSocket 连接超时'))
    }, CONNECT_TIMEOUT_MS)
    this.connectTimer = timer

    const url = await this.getWsUrl()
    // disconnect() during the URL lookup ends this attempt.
    if (this.connectPromise !== attempt || settled) {
      stopConnectTimer()
      reject(new Error('WebSocket 连接已关闭'))
      return
    }
    console.log('[WebSocket] 正在连接到:', url)
    try {
      socket = new WebSocket(url)
    } catch (err) {
      console.error('创建 WebSocket 连接失败:', err)
      stopConnectTimer()
      clearAttempt()
      reject(err)
      return
    }
    const ws = socket
    this.ws = ws
    // Events of a socket that a newer one has replaced are stale.
    const stale = () => this.ws !== null && this.ws !== ws

    ws.onopen = () => {
      stopConnectTimer()
      if (stale()) return
      this.isConnected = true
      this.reconnectAttempts = 0
      this.cancelReconnect()
      this.startHeartbeat()
      setTimeout(() => {
        this.send({ method: 'GET', path: '/api/v1/current-user', headers: { Authorization: withBearer(token) } }).then(
          () => {
            console.log('[WebSocket] 认证成功')
            clearAttempt()
            for (const cb of [...this.connectionHandlers]) {
              try {
                cb()
              } catch (err) {
                console.error('[WebSocket] cb error:', err)
              }
            }
            finish()
          },
          (err: unknown) => {
            console.error('[WebSocket] 认证失败:', err)
            clearAttempt()
            reject(err)
          },
        )
      }, AUTH_DELAY_MS)
    }

    ws.onmessage = (event: MessageEvent) => this.receive(event.data)

    ws.onclose = () => {
      stopConnectTimer()
      // A socket that closes before its attempt settled must not leave the caller waiting.
      reject(new Error('WebSocket 连接已关闭'))
      if (stale()) return
      console.log('WebSocket 连接关闭')
      this.isConnected = false
      clearAttempt()
      this.stopHeartbeat()
      this.rejectPending(new Error('WebSocket 连接已关闭'))
      if (!this.closedByDisconnect.has(ws)) this.scheduleReconnect()
    }

    ws.onerror = (event: Event) => {
      stopConnectTimer()
      if (stale()) {
        reject(event)
        return
      }
      console.error('[WebSocket] 错误:', event)
      console.error('[WebSocket] 错误详情:', { readyState: ws.readyState, url: ws.url })
      clearAttempt()
      try {
        localStorage.removeItem(WS_ENDPOINT_KEY)
      } catch {
        // Storage may be unavailable; the cache is only an optimisation.
      }
      reject(event)
    }
  }

  async send(request: ChannelRequest): Promise<ApiEnvelope> {
    if (!this.isConnected && this.connectPromise) {
      await this.connectPromise.catch(() => undefined)
    }
    const ws = this.ws
    if (!this.isConnected || !ws || ws.readyState !== WebSocket.OPEN) {
      throw new Error('WebSocket 未就绪')
    }
    const id = uuidv7()
    const headers: Record<string, string> = { ...request.headers, 'X-Request-ID': id }
    const token = request.token ?? this.token
    if (token) headers.Authorization = withBearer(token)
    const frame = {
      method: request.method.toUpperCase(),
      path: request.path,
      body: request.body ?? {},
      headers,
    }
    return new Promise<ApiEnvelope>((resolve, reject) => {
      const timer = setTimeout(() => {
        if (this.pendingRequests.delete(id)) reject(new Error('请求超时'))
      }, REQUEST_TIMEOUT_MS)
      this.pendingRequests.set(id, { resolve, reject, timer })
      try {
        ws.send(JSON.stringify(frame))
      } catch (err) {
        clearTimeout(timer)
        this.pendingRequests.delete(id)
        reject(err instanceof Error ? err : new Error(String(err)))
      }
    })
  }

  private receive(raw: unknown): void {
    let frame: Frame
    try {
      frame = JSON.parse(String(raw)) as Frame
    } catch (err) {
      console.error('[WebSocket] 解析消息失败:', err, raw)
      return
    }
    if (frame === null || typeof frame !== 'object') {
      console.error('[WebSocket] 解析消息失败:', new TypeError('frame is not an object'), raw)
      return
    }
    if (frame.type !== 'resp') console.log('[WebSocket] 收到消息:', frame)
    if (frame.type === 'resp') this.receiveAnswer(frame as AnswerFrame)
    else if (frame.type === 'notify') this.dispatch(frame as NotifyFrame)
  }

  private receiveAnswer(frame: AnswerFrame): void {
    const id = frame.headers?.['X-Request-ID']
    if (!id) {
      console.warn('[WebSocket] 响应缺少 X-Request-ID:', frame)
      return
    }
    const status = Number.parseInt(frame.headers?.['X-Code'] ?? '', 10) || 0
    const pending = this.pendingRequests.get(id)
    if (!pending) return
    this.pendingRequests.delete(id)
    clearTimeout(pending.timer)
    const envelope = (frame.body ?? {}) as ApiEnvelope
    if (status >= 200 && status < 300) {
      if (envelope.code === 0 || envelope.code === undefined) pending.resolve(envelope)
      else pending.reject(new Error(envelope.message || '请求失败'))
    } else {
      pending.reject(new Error(envelope.message || frame.headers?.['X-Msg'] || '请求失败'))
    }
  }

  private dispatch(frame: NotifyFrame): void {
    console.log('[WebSocket] 收到通知:', frame)
    const subs = this.notifyHandlers.get(frame.event)
    if (!subs) return
    // A copy: a handler may unsubscribe while the event is being delivered.
    for (const sub of [...subs]) {
      try {
        sub.handler(frame.data)
      } catch (err) {
        console.error(`[WebSocket] 通知处理器执行失败 (${frame.event}):`, err)
      }
    }
  }

  private rejectPending(err: Error): void {
    for (const pending of this.pendingRequests.values()) {
      clearTimeout(pending.timer)
      pending.reject(err)
    }
    this.pendingRequests.clear()
  }

  disconnect(): void {
    this.generation += 1
    this.stopHeartbeat()
    if (this.connectTimer !== null) {
      clearTimeout(this.connectTimer)
      this.connectTimer = null
    }
    const ws = this.ws
    if (ws) {
      this.closedByDisconnect.add(ws)
      ws.close()
    }
    this.ws = null
    this.isConnected = false
    this.connectPromise = null
    // Callers of forgotten requests get no answer; their timers go with them.
    for (const pending of this.pendingRequests.values()) clearTimeout(pending.timer)
    this.pendingRequests.clear()
    this.cancelReconnect()
  }

  on(event: string, handler: NotifyHandler): () => void {
    const sub: Subscription = { handler }
    const subs = this.notifyHandlers.get(event)
    if (subs) subs.push(sub)
    else this.notifyHandlers.set(event, [sub])
    return () => {
      const list = this.notifyHandlers.get(event)
      if (!list) return
      const index = list.indexOf(sub)
      if (index >= 0) list.splice(index, 1)
      if (list.length === 0) this.notifyHandlers.delete(event)
    }
  }

  off(event: string, handler?: NotifyHandler): void {
    if (!handler) {
      this.notifyHandlers.delete(event)
      return
    }
    const list = this.notifyHandlers.get(event)
    if (!list) return
    const kept = list.filter((sub) => sub.handler !== handler)
    if (kept.length > 0) this.notifyHandlers.set(event, kept)
    else this.notifyHandlers.delete(event)
  }

  onConnected(callback: () => void): () => void {
    this.connectionHandlers.push(callback)
    if (this.isConnected) {
      try {
        callback()
      } catch (err) {
        console.error('[WebSocket] cb error:', err)
      }
    }
    return () => {
      const index = this.connectionHandlers.indexOf(callback)
      if (index >= 0) this.connectionHandlers.splice(index, 1)
    }
  }

  async getWsUrl(): Promise<string> {
    if (window.__DESKTOP_WS__) return window.__DESKTOP_WS__
    const scheme = window.location.protocol === 'https:' ? 'wss://' : 'ws://'
    return `${scheme}${window.location.host}/ws`
  }

  async discoverService(): Promise<string> {
    console.log('[WebSocket] 调用服务发现接口...')
    try {
      const response = await fetch(this.serviceDiscoveryUrl)
      if (!response.ok) throw new Error(`服务发现失败: ${response.status}`)
      const envelope = (await response.json()) as Partial<ApiEnvelope<{ recommended?: { url?: string } }>>
      if (envelope.code !== 0 || !envelope.data) throw new Error(envelope.message || '服务发现返回错误')
      const url = envelope.data.recommended?.url
      if (!url) throw new Error('服务发现返回错误')
      console.log('[WebSocket] 服务发现成功，推荐地址:', url)
      return url
    } catch (err) {
      console.error('[WebSocket] 服务发现失败:', err)
      throw err
    }
  }

  loadCachedWsUrl(): string | null {
    try {
      const raw = localStorage.getItem(WS_ENDPOINT_KEY)
      if (!raw) return null
      const entry = JSON.parse(raw) as { url?: unknown; timestamp?: unknown }
      if (typeof entry.timestamp === 'number' && typeof entry.url === 'string' && Date.now() - entry.timestamp < WS_ENDPOINT_TTL_MS) {
        this.cachedWsUrl = entry.url
        console.log('[WebSocket] 使用缓存的地址:', entry.url)
        return entry.url
      }
      localStorage.removeItem(WS_ENDPOINT_KEY)
      console.log('[WebSocket] 缓存已过期')
      return null
    } catch (err) {
      console.error('[WebSocket] 加载缓存失败:', err)
      return null
    }
  }

  saveCachedWsUrl(url: string): void {
    try {
      localStorage.setItem(WS_ENDPOINT_KEY, JSON.stringify({ url, timestamp: Date.now() }))
      this.cachedWsUrl = url
      console.log('[WebSocket] 缓存地址:', url)
    } catch (err) {
      console.error('[WebSocket] 保存缓存失败:', err)
    }
  }

  clearCachedWsUrl(): void {
    try {
      localStorage.removeItem(WS_ENDPOINT_KEY)
      this.cachedWsUrl = null
      console.log('[WebSocket] 已清除缓存地址')
    } catch (err) {
      console.error('[WebSocket] 清除缓存失败:', err)
    }
  }

  startHeartbeat(): void {
    this.stopHeartbeat()
    this.heartbeatTimer = setInterval(() => {
      if (this.ws && this.ws.readyState === WebSocket.OPEN) {
        this.ws.send(JSON.stringify({ type: 'ping' }))
        console.log('[WebSocket] 发送心跳 ping')
      }
    }, HEARTBEAT_INTERVAL_MS)
    console.log('[WebSocket] 心跳已启动，间隔60秒')
  }

  stopHeartbeat(): void {
    if (this.heartbeatTimer !== null) {
      clearInterval(this.heartbeatTimer)
      this.heartbeatTimer = null
    }
  }

  /** Delay before the next reconnection: 0, 1, 2, 4, 8, 16 s, then the cap. */
  reconnectDelay(): number {
    if (this.reconnectAttempts === 0) return 0
    return Math.min(1000 * 2 ** (this.reconnectAttempts - 1), this.maxReconnectDelay)
  }

  scheduleReconnect(): void {
    if (this.reconnectTimer !== null) return
    const delay = this.reconnectDelay()
    console.log(`[${delay === 0 ? '立即' : `${delay / 1000}秒后`}]尝试重连... (第${this.reconnectAttempts + 1}次)`)
    const generation = this.generation
    this.reconnectTimer = setTimeout(() => {
      if (!this.token) {
        this.reconnectTimer = null
        return
      }
      // The fired timer stays recorded while the attempt runs, so that the
      // close of the failing socket does not schedule a second one.
      this.connect(this.token).then(
        () => {
          console.log('[WebSocket] 重连成功')
          this.reconnectAttempts = 0
          this.cancelReconnect()
        },
        (err: unknown) => {
          console.error('[WebSocket] 重连失败:', err)
          if (generation !== this.generation) return
          this.reconnectAttempts += 1
          this.cancelReconnect()
          this.scheduleReconnect()
        },
      )
    }, delay)
  }

  private cancelReconnect(): void {
    if (this.reconnectTimer !== null) {
      clearTimeout(this.reconnectTimer)
      this.reconnectTimer = null
    }
  }
}

/** The channel every page shares. */
export const realtime = new RealtimeChannel()
