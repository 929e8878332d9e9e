import type { ChatSession, MessageId } from '@/api/user-workspace'

export type TagTheme = 'warning' | 'success' | 'default'

const SERVE_STATUS: Record<number, { label: string; theme: TagTheme }> = {
  0: { label: '机器人', theme: 'warning' },
  1: { label: '人工', theme: 'success' },
  2: { label: '已结束', theme: 'default' },
}

export const SERVE_ROBOT = 0
export const SERVE_HUMAN = 1
export const SERVE_ENDED = 2

export function serveStatusLabel(code: unknown): string {
  return typeof code === 'number' && Object.hasOwn(SERVE_STATUS, code) ? SERVE_STATUS[code]!.label : '未知'
}

export function serveStatusTheme(code: unknown): TagTheme {
  return typeof code === 'number' && Object.hasOwn(SERVE_STATUS, code) ? SERVE_STATUS[code]!.theme : 'default'
}

export function visitorDisplayName(name: string | null | undefined): string {
  return name || '访客'
}

/** Long identifiers show by their first 8 characters. */
export function shortId(id: string | null | undefined): string {
  return id ? String(id).slice(0, 8) : '-'
}

/** First character of a name (a whole emoji, not half of it); "?" when there is none. */
export function avatarChar(name: string | null | undefined, fallback = '?'): string {
  return Array.from(name ?? '')[0] ?? fallback
}

/** The unread badge's text, or null when there is nothing unread. */
export function unreadBadge(count: number | null | undefined): string | null {
  if (!count || count <= 0) return null
  return count > 99 ? '99+' : String(count)
}

/** Rows whose visitor name, visitor id or last message contain the text, ignoring case. */
export function filterSessions<T extends Pick<ChatSession, 'visitor_name' | 'visitor_id' | 'last_msg_content'>>(
  rows: readonly T[],
  text: string,
): T[] {
  if (!text) return [...rows]
  const needle = text.toLowerCase()
  return rows.filter((row) =>
    [row.visitor_name, row.visitor_id, row.last_msg_content].some((field) => (field ?? '').toLowerCase().includes(needle)),
  )
}

/** What a `session_update` notification carries; the serve status is named `status`. */
export interface SessionUpdate {
  session_id: string
  status: number
  unread_count?: number
  last_msg_id?: MessageId | null
  last_msg_content?: string
  last_read_msg_id?: MessageId | null
  updated_at?: string
  visitor_name?: string
  visitor_phone?: string
}

export function isSessionUpdate(data: unknown): data is SessionUpdate {
  if (data === null || typeof data !== 'object') return false
  const update = data as Partial<SessionUpdate>
  return typeof update.session_id === 'string' && update.session_id !== ''
}

/** Copies an update into a session record; the visitor's name and phone only when given. */
export function copySessionUpdate(target: ChatSession, update: SessionUpdate): void {
  target.serve_status = update.status
  target.unread_count = update.unread_count ?? 0
  target.last_msg_id = update.last_msg_id
  target.last_msg_content = update.last_msg_content
  target.last_read_msg_id = update.last_read_msg_id
  target.updated_at = update.updated_at
  if (update.visitor_name) target.visitor_name = update.visitor_name
  if (update.visitor_phone) target.visitor_phone = update.visitor_phone
}

export type SessionUpdateOutcome =
  /** the session ended: its row is gone */
  | 'removed'
  /** the row took the new values where it stands */
  | 'updated'
  /** a new last message brought the row to the top */
  | 'moved'
  /** the session is not listed: the list must be loaded again */
  | 'reload'
  /** an ended session that is not listed */
  | 'ignored'

/** Applies a `session_update` to the rows in place and says what happened. */
export function applySessionUpdate(rows: ChatSession[], update: SessionUpdate): SessionUpdateOutcome {
  const index = rows.findIndex((row) => row.session_id === update.session_id)
  if (index < 0) return update.status === SERVE_ENDED ? 'ignored' : 'reload'
  if (update.status === SERVE_ENDED) {
    rows.splice(index, 1)
    return 'removed'
  }
  const row = rows[index]!
  const newMessage = update.last_msg_id !== row.last_msg_id
  copySessionUpdate(row, update)
  if (!newMessage || index === 0) return 'updated'
  rows.splice(index, 1)
  rows.unshift(row)
  return 'moved'
}
