import { describe, expect, it } from 'vitest'
import type { ChatSession } from '@/api/user-workspace'
import {
  applySessionUpdate,
  avatarChar,
  filterSessions,
  serveStatusLabel,
  serveStatusTheme,
  shortId,
  unreadBadge,
} from '@/components/workspace/chat/sessions'
import type { SessionUpdate } from '@/components/workspace/chat/sessions'

function row(id: string, extra: Partial<ChatSession> = {}): ChatSession {
  return {
    session_id: id,
    visitor_id: `v-${id}`,
    visitor_name: `访客${id}`,
    visitor_phone: '',
    is_online: true,
    serve_status: 1,
    unread_count: 0,
    last_msg_id: 10,
    last_msg_content: 'hello',
    last_read_msg_id: 10,
    updated_at: '2025-01-01T00:00:00Z',
    ...extra,
  }
}

const update = (id: string, extra: Partial<SessionUpdate> = {}): SessionUpdate => ({
  session_id: id,
  status: 1,
  unread_count: 3,
  last_msg_id: 10,
  last_msg_content: 'hello',
  last_read_msg_id: 10,
  updated_at: '2025-01-02T00:00:00Z',
  ...extra,
})

describe('session_update row rules', () => {
  it.each([
    ['same last message: updated where it stands', update('b'), 'updated', ['a', 'b', 'c']],
    ['new last message: moved to the top', update('c', { last_msg_id: 11 }), 'moved', ['c', 'a', 'b']],
    ['new last message of the first row: stays', update('a', { last_msg_id: 11 }), 'updated', ['a', 'b', 'c']],
    ['ended: removed', update('b', { status: 2 }), 'removed', ['a', 'c']],
    ['unknown session: reload', update('z'), 'reload', ['a', 'b', 'c']],
    ['unknown ended session: nothing', update('z', { status: 2 }), 'ignored', ['a', 'b', 'c']],
  ])('%s', (_case, payload, outcome, order) => {
    const rows = [row('a'), row('b'), row('c')]
    expect(applySessionUpdate(rows, payload)).toBe(outcome)
    expect(rows.map((r) => r.session_id)).toEqual(order)
  })

  it('copies the fields, the serve status from `status`', () => {
    const rows = [row('a', { serve_status: 0 })]
    applySessionUpdate(rows, update('a', { status: 1, unread_count: 7, last_msg_id: 12, last_msg_content: 'new', last_read_msg_id: 11 }))
    expect(rows[0]).toMatchObject({ serve_status: 1, unread_count: 7, last_msg_id: 12, last_msg_content: 'new', last_read_msg_id: 11, updated_at: '2025-01-02T00:00:00Z' })
  })

  it.each([
    ['kept when absent', {}, '访客a', ''],
    ['kept when empty', { visitor_name: '', visitor_phone: '' }, '访客a', ''],
    ['taken when given', { visitor_name: '李雷', visitor_phone: '13900000000' }, '李雷', '13900000000'],
  ])('visitor name and phone are %s', (_case, extra, name, phone) => {
    const rows = [row('a')]
    applySessionUpdate(rows, update('a', extra))
    expect(rows[0]).toMatchObject({ visitor_name: name, visitor_phone: phone })
  })
})

describe('search filter', () => {
  const rows = [
    row('1', { visitor_name: 'Alice', last_msg_content: 'Order ABC-123' }),
    row('2', { visitor_name: '', visitor_id: 'ABCDEF12-0000', last_msg_content: '' }),
    row('3', { visitor_name: '王五', visitor_id: 'ffff', last_msg_content: '退款' }),
  ]
  it.each([
    ['', ['1', '2', '3']],
    ['abc', ['1', '2']],
    ['ALICE', ['1']],
    ['退款', ['3']],
    ['王', ['3']],
    ['nothing', []],
  ])('%j shows %j', (text, ids) => {
    expect(filterSessions(rows, text).map((r) => r.session_id)).toEqual(ids)
  })

  it('tolerates missing fields', () => {
    const sparse = [{ session_id: 'x' } as unknown as ChatSession]
    expect(filterSessions(sparse, 'a')).toEqual([])
  })
})

describe('row texts', () => {
  it.each([
    [0, null], [undefined, null], [-1, null], [1, '1'], [99, '99'], [100, '99+'], [150, '99+'],
  ])('unread %s shows %j', (count, badge) => {
    expect(unreadBadge(count)).toBe(badge)
  })

  it.each([
    [0, '机器人', 'warning'], [1, '人工', 'success'], [2, '已结束', 'default'], [9, '未知', 'default'], ['1', '未知', 'default'],
  ])('serve status %j is %s in %s', (code, label, theme) => {
    expect(serveStatusLabel(code)).toBe(label)
    expect(serveStatusTheme(code)).toBe(theme)
  })

  it.each([
    ['0c6f2a9e-1111-2222-3333-444455556666', '0c6f2a9e'], ['abc', 'abc'], ['', '-'], [undefined, '-'],
  ])('short id of %j is %s', (id, short) => {
    expect(shortId(id)).toBe(short)
  })

  it.each([
    ['李雷', '?', '李'], ['😀笑', '?', '😀'], ['', '?', '?'], [undefined, '访', '访'],
  ])('avatar of %j', (name, fallback, char) => {
    expect(avatarChar(name, fallback)).toBe(char)
  })
})
