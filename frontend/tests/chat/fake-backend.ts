import type { InternalAxiosRequestConfig } from 'axios'
import type { ChatMessage, ChatSession } from '@/api/user-workspace'
import { envelope, stubHttp } from '../helpers/http-stub'
import type { Reply } from '../helpers/http-stub'

export function session(id: string, extra: Partial<ChatSession> = {}): ChatSession {
  return {
    session_id: id,
    visitor_id: `${id}-visitor-0000-0000`,
    visitor_name: `访客${id}`,
    visitor_phone: '',
    is_online: true,
    serve_status: 1,
    unread_count: 0,
    last_msg_id: 1,
    last_msg_content: '你好',
    last_read_msg_id: 1,
    updated_at: new Date().toISOString(),
    ...extra,
  }
}

export function message(id: number, extra: Partial<ChatMessage> = {}): ChatMessage {
  return { id, msg_id: id, send_type: 1, msg_type: 1, content: `消息${id}`, created_at: new Date().toISOString(), ...extra }
}

/** A request the test holds back until it calls release(). */
interface Held {
  match: (config: InternalAxiosRequestConfig) => boolean
  release?: () => void
  waiting?: Promise<void>
}

/**
 * The backend of the workbench's operations as the REST client sees it: answers follow the
 * lists the test sets, every request is recorded, and chosen requests can be held back.
 */
export function fakeBackend() {
  const state = {
    my: [] as ChatSession[],
    pending: [] as ChatSession[],
    messages: {} as Record<string, ChatMessage[]>,
    cards: {} as Record<string, Record<string, unknown>>,
    users: [] as Array<Record<string, unknown>>,
    nextId: 1000,
    refuse: new Set<string>(),
  }
  const held: Held[] = []

  function answer(config: InternalAxiosRequestConfig): Reply {
    const method = (config.method ?? 'get').toUpperCase()
    const url = config.url ?? ''
    const key = `${method} ${url.replace(/\/user\/sessions\/[^/]+\//, '/user/sessions/:id/')}`
    if (state.refuse.has(key)) return { body: envelope(null, 500, '操作失败') }
    const params = (config.params ?? {}) as Record<string, unknown>
    const body = typeof config.data === 'string' ? JSON.parse(config.data) : config.data
    const sessionId = /\/user\/sessions\/([^/]+)\//.exec(url)?.[1]
    switch (key) {
      case 'GET /user/sessions':
        return { body: envelope({ list: params.status === 'pending' ? state.pending : state.my, version: 0, has_more: false }) }
      case 'GET /user/sessions/:id/messages': {
        const all = state.messages[sessionId!] ?? []
        if (params.last_id === undefined) return { body: envelope({ list: all.slice(-50) }) }
        const older = all.filter((m) => Number(m.id) < Number(params.last_id))
        return { body: envelope({ list: older.slice(-Number(params.page_size)) }) }
      }
      case 'PUT /user/sessions/:id/read':
      case 'PUT /user/sessions/:id/accept':
      case 'PUT /user/sessions/:id/close':
      case 'PUT /user/sessions/:id/transfer':
      case 'POST /tenant/tickets':
        return { body: envelope(null) }
      case 'POST /user/messages':
        state.nextId += 1
        return { body: envelope({ ...message(state.nextId, { send_type: 2, ...body }), msg_id: state.nextId }) }
      case 'GET /user/visitor-card':
        return { body: envelope(state.cards[String(params.session_id)] ?? null) }
      case 'POST /upload':
        return { body: envelope({ url: '/uploads/stored.bin', file_name: 'stored-name.pdf', file_size: 2048 }) }
      case 'GET /tenant/users':
        return { body: envelope(state.users) }
      default:
        return { status: 404, body: { code: 404, message: `no route ${key}` } }
    }
  }

  const http = stubHttp(async (config) => {
    const hold = held.find((h) => h.match(config) && h.waiting === undefined)
    if (hold) {
      hold.waiting = new Promise((done) => {
        hold.release = done
      })
      await hold.waiting
    }
    return answer(config)
  })

  return {
    state,
    calls: http.calls,
    /** Requests sent so far as "METHOD url". */
    sent: () => http.calls.map((c) => `${(c.method ?? 'get').toUpperCase()} ${c.url}`),
    count: (line: string) => http.calls.filter((c) => `${(c.method ?? 'get').toUpperCase()} ${c.url}` === line).length,
    bodyOf: (line: string) => {
      const call = http.calls.filter((c) => `${(c.method ?? 'get').toUpperCase()} ${c.url}` === line).at(-1)
      return call && typeof call.data === 'string' ? JSON.parse(call.data) : call?.data
    },
    /** Holds back the next request that matches; returns its release. */
    hold(match: (config: InternalAxiosRequestConfig) => boolean): () => void {
      const entry: Held = { match }
      held.push(entry)
      return () => entry.release?.()
    },
  }
}
