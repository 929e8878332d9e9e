import request from './request'

export type TicketPriority = 'low' | 'medium' | 'high' | 'urgent'

export type TicketSource = 'manual' | 'chat' | 'form' | 'api' | 'phone' | 'email'

/** Created by an agent from a chat conversation. */
export interface ChatTicketBody {
  title: string
  content: string
  priority: TicketPriority | string
  source: 'chat'
  session_id: string
  visitor_id: string
  visitor_name: string
}

/** Created by a tenant administrator in the console. */
export interface ManualTicketBody {
  title: string
  content: string
  priority: TicketPriority | string
  tags: string
  category_id?: number | string
  source: 'manual'
  assignee_id?: number | string
  assignee_name?: string
}

export type CreateTicketBody = ChatTicketBody | ManualTicketBody

export function createTicket(body: CreateTicketBody) {
  return request.post<unknown>('/tenant/tickets', body)
}
