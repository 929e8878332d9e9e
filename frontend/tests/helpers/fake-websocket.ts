/**
 * A WebSocket whose server side the test plays: it opens, answers, pushes and
 * closes only when told to. A client close() delivers its close event on the
 * next timer turn, as browsers do.
 */
export class FakeWebSocket {
  static readonly CONNECTING = 0
  static readonly OPEN = 1
  static readonly CLOSING = 2
  static readonly CLOSED = 3
  static instances: FakeWebSocket[] = []

  readonly url: string
  readyState = FakeWebSocket.CONNECTING
  sent: string[] = []
  onopen: ((event: Event) => void) | null = null
  onclose: ((event: CloseEvent) => void) | null = null
  onerror: ((event: Event) => void) | null = null
  onmessage: ((event: MessageEvent) => void) | null = null

  constructor(url: string) {
    this.url = url
    FakeWebSocket.instances.push(this)
  }

  send(data: string): void {
    if (this.readyState !== FakeWebSocket.OPEN) throw new Error('InvalidStateError')
    this.sent.push(data)
  }

  close(): void {
    if (this.readyState === FakeWebSocket.CLOSED || this.readyState === FakeWebSocket.CLOSING) return
    this.readyState = FakeWebSocket.CLOSING
    setTimeout(() => this.serverClose(), 0)
  }

  // --- the server's side ---

  serverOpen(): void {
    this.readyState = FakeWebSocket.OPEN
    this.onopen?.(new Event('open'))
  }

  serverPush(frame: unknown): void {
    const data = typeof frame === 'string' ? frame : JSON.stringify(frame)
    this.onmessage?.(new MessageEvent('message', { data }))
  }

  serverError(): void {
    this.onerror?.(new Event('error'))
  }

  serverClose(): void {
    if (this.readyState === FakeWebSocket.CLOSED) return
    this.readyState = FakeWebSocket.CLOSED
    this.onclose?.(new CloseEvent('close'))
  }

  /** Request frames the client sent (heartbeats left out). */
  requests(): Array<{ method: string; path: string; body: unknown; headers: Record<string, string> }> {
    return this.sent.map((text) => JSON.parse(text)).filter((frame) => frame.type === undefined)
  }

  lastRequestId(): string {
    const last = this.requests().at(-1)
    if (!last) throw new Error('no request sent')
    return last.headers['X-Request-ID']!
  }

  /** Answers request `id`; an `xCode` of null leaves the status header out. */
  answer(id: string, body: unknown, xCode: string | null = '200', xMsg?: string): void {
    const headers: Record<string, string> = { 'X-Request-ID': id }
    if (xCode !== null) headers['X-Code'] = xCode
    if (xMsg !== undefined) headers['X-Msg'] = xMsg
    this.serverPush({ type: 'resp', headers, body })
  }
}
