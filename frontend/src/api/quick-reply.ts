import request from './request'

export type QuickReplyCategory = 'greeting' | 'faq' | 'transfer' | 'farewell' | 'other'

export interface QuickReply {
  id: number | string
  title: string
  category?: QuickReplyCategory | string
  content: string
}

export interface QuickReplyPage {
  list?: QuickReply[]
  total?: number
}

/** The tenant's quick replies; without paging the backend answers its default page. */
export function listQuickReplies(params?: { page?: number; page_size?: number }) {
  return request.get<QuickReplyPage>('/tenant/replies', { params })
}
