import request from './request'

export interface LoginLogEntry {
  id: number | string
  created_at?: string
  username?: string
  user_role?: string
  operation?: string
  ip?: string
  user_agent?: string
}

export interface LoginLogQuery {
  page: number
  page_size: number
  operation?: 'login' | 'logout'
  start_date?: string
  end_date?: string
}

export function listLoginLogs(query: LoginLogQuery) {
  return request.get<{ list?: LoginLogEntry[]; total?: number } | null>('/user/login-logs', { params: query })
}
