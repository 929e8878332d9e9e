import request from './request'

/** A message id as the backend gives it: the same value in lists, notifications and send replies. */
export type MessageId = number | string

/** 0 robot (acceptable), 1 served by an agent, 2 ended. */
export type ServeStatus = number

export interface ChatSession {
  session_id: string
  visitor_id: string
  visitor_name: string
  visitor_phone?: string
  is_online: boolean
  serve_status: ServeStatus
  unread_count: number
  last_msg_id?: MessageId | null
  last_msg_content?: string
  last_read_msg_id?: MessageId | null
  updated_at?: string
  /** Fields of the tenant's ended-session list. */
  user_name?: string
  serve_type?: number
  msg_count?: number
  duration?: number
  created_at?: string
  [extra: string]: unknown
}

export interface ChatMessage {
  id?: MessageId
  msg_id?: MessageId
  session_id?: string
  send_type: number
  msg_type: number | string
  content?: string
  file_url?: string
  file_name?: string
  file_size?: number
  created_at?: string
  send_time?: string
  [extra: string]: unknown
}

export interface VisitorCard {
  name?: string
  visitor_id?: string
  phone?: string
  ip?: string
  device?: string
  current_source?: string
  total_sessions?: number
  first_visit_at?: string
  [extra: string]: unknown
}

export interface AgentDashboard {
  active_sessions?: number
  today_sessions?: number
  pending_sessions?: number
  today_closed?: number
}

export interface AgentDashboardTrends {
  dates?: string[]
  session_trends?: number[]
  closed_trends?: number[]
}

export interface UploadResult {
  url: string
  file_name: string
  file_size: number
}

export type SessionTab = 'my' | 'pending'

export interface SessionPage {
  list?: ChatSession[]
  version?: number
  has_more?: boolean
}

export interface SendMessageBody {
  session_id: string
  content: string
  msg_type: number
  file_url?: string
  file_name?: string
  file_size?: number
}

export interface SendMessageReply {
  msg_id?: MessageId
  MsgID?: MessageId
  content?: string
  [extra: string]: unknown
}

/** A tenant account as the transfer dialog offers it. */
export interface TransferCandidate {
  user_id: number | string
  username: string
  real_name?: string
  role?: string
  status?: string
}

// Ids come from the backend; encoding keeps a stray "/" or "?" from changing the path.
const sessionPath = (sessionId: string, action: string) => `/user/sessions/${encodeURIComponent(sessionId)}/${action}`

export function getAgentDashboard() {
  return request.get<AgentDashboard>('/user/dashboard')
}

export function getAgentDashboardTrends() {
  return request.get<AgentDashboardTrends>('/user/dashboard/trends')
}

/** One page of the agent's sessions; `version` 0 asks for the first page. */
export function listAgentSessions(status: SessionTab, version: number) {
  return request.get<SessionPage>('/user/sessions', { params: { status, version } })
}

export function acceptSession(sessionId: string) {
  return request.put<null>(sessionPath(sessionId, 'accept'))
}

export function closeSession(sessionId: string) {
  return request.put<null>(sessionPath(sessionId, 'close'))
}

/** The note is optional; the backend records it in the transfer's system message. */
export function transferSession(sessionId: string, toUserId: number | string, note?: string) {
  const body: { to_user_id: number | string; note?: string } = { to_user_id: toUserId }
  if (note) body.note = note
  return request.put<null>(sessionPath(sessionId, 'transfer'), body)
}

/** Without a cursor the newest page; with `last_id` up to `page_size` older messages. Oldest first. */
export function listSessionMessages(sessionId: string, older?: { last_id?: MessageId; page_size: number }) {
  return request.get<{ list?: ChatMessage[] }>(sessionPath(sessionId, 'messages'), { params: older })
}

export function markSessionRead(sessionId: string) {
  return request.put<null>(sessionPath(sessionId, 'read'))
}

export function sendMessage(body: SendMessageBody) {
  return request.post<SendMessageReply>('/user/messages', body)
}

export function getVisitorCard(sessionId: string) {
  return request.get<VisitorCard>('/user/visitor-card', { params: { session_id: sessionId } })
}

/** Multipart upload with one part `file`, on the upload time-out. */
export function uploadFile(file: File) {
  const form = new FormData()
  form.append('file', file)
  return request.upload<UploadResult>('/upload', form)
}

/** The tenant's active accounts, offered as transfer targets. */
export function listTransferCandidates() {
  return request.get<TransferCandidate[] | null>('/tenant/users', { params: { status: 'active' } })
}
