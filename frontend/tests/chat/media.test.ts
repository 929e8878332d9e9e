import { afterEach, describe, expect, it } from 'vitest'
import { applyMediaContent, contentKind, displayMediaUrl, resolveMediaUrl, senderOf } from '@/utils/media'
import { fromListRecord, fromNotification } from '@/components/workspace/chat/messages'

afterEach(() => {
  delete window.__DESKTOP_BACKEND__
})

describe('resolveMediaUrl', () => {
  it.each([
    ['a backend path', 'http://127.0.0.1:8600', '/uploads/a.png', 'http://127.0.0.1:8600/uploads/a.png'],
    ['trailing slashes of the origin', 'https://kefu.example.com//', '/uploads/a.png', 'https://kefu.example.com/uploads/a.png'],
    ['an absolute URL', 'http://127.0.0.1:8600', 'https://cdn.example.com/a.png', 'https://cdn.example.com/a.png'],
    ['a relative path', 'http://127.0.0.1:8600', 'uploads/a.png', 'uploads/a.png'],
    ['an empty location', 'http://127.0.0.1:8600', '', ''],
    ['outside the shell: a backend path', undefined, '/uploads/a.png', '/uploads/a.png'],
    ['an empty injected origin', '', '/uploads/a.png', '/uploads/a.png'],
  ])('%s', (_case, backend, location, expected) => {
    if (backend !== undefined) window.__DESKTOP_BACKEND__ = backend
    expect(resolveMediaUrl(location)).toBe(expected)
  })

  it('returns what is not text unchanged', () => {
    window.__DESKTOP_BACKEND__ = 'http://127.0.0.1:8600'
    expect(resolveMediaUrl(undefined)).toBeUndefined()
    expect(resolveMediaUrl(42)).toBe(42)
  })
})

describe('displayMediaUrl keeps only locations that are safe as a source or link', () => {
  it.each([
    ['/uploads/a.png', '/uploads/a.png'],
    ['https://cdn.example.com/a.png', 'https://cdn.example.com/a.png'],
    ['javascript:alert(1)', ''],
    ['JavaScript:alert(1)', ''],
    ['data:text/html,<script>alert(1)</script>', ''],
    ['//evil.example.com/a.png', ''],
    ['not a url', ''],
    [undefined, ''],
  ])('%s → %j', (location, expected) => {
    expect(displayMediaUrl(location)).toBe(expected)
  })

  it('resolves a backend path first', () => {
    window.__DESKTOP_BACKEND__ = 'http://127.0.0.1:8600/'
    expect(displayMediaUrl('/uploads/a.pdf')).toBe('http://127.0.0.1:8600/uploads/a.pdf')
  })
})

describe('media content rule', () => {
  const record = { file_url: '/uploads/r.png', file_name: 'r.png', file_size: 10 }
  it.each([
    ['plain text stays the text', '[图片]', { text: '[图片]', ...record }],
    ['JSON members win over the record', '{"text":"看这个","file_url":"/uploads/j.png","file_name":"j.png","file_size":99}', { text: '看这个', file_url: '/uploads/j.png', file_name: 'j.png', file_size: 99 }],
    ['empty members keep the record', '{"text":"","file_url":"","file_size":0}', { text: '{"text":"","file_url":"","file_size":0}', ...record, file_size: 0 }],
    ['only the given members change', '{"file_url":"https://cdn.example.com/x.png"}', { text: '{"file_url":"https://cdn.example.com/x.png"}', ...record, file_url: 'https://cdn.example.com/x.png' }],
    ['a JSON array is text', '[1,2]', { text: '[1,2]', ...record }],
    ['a JSON number is text', '42', { text: '42', ...record }],
    ['broken JSON is text', '{"text":', { text: '{"text":', ...record }],
    ['a size given as text', '{"file_size":"2048"}', { text: '{"file_size":"2048"}', ...record, file_size: 2048 }],
  ])('%s', (_case, content, expected) => {
    expect(applyMediaContent(content, record)).toEqual(expected)
  })
})

describe('content and sender mapping', () => {
  it.each([
    [1, 'text'], [2, 'image'], [4, 'file'], [5, 'video'],
    ['image', 'image'], ['file', 'file'], ['video', 'video'], ['2', 'image'],
    [3, 'text'], ['text', 'text'], [undefined, 'text'], [null, 'text'], ['IMAGE', 'text'],
  ])('msg_type %j is %s', (msgType, kind) => {
    expect(contentKind(msgType)).toBe(kind)
  })

  it.each([
    [0, '李雷', { name: '系统', role: 'system' }],
    [1, '李雷', { name: '李雷', role: 'assistant' }],
    [1, '', { name: '访客', role: 'assistant' }],
    [2, '李雷', { name: '自己', role: 'user' }],
    [3, '李雷', { name: '机器人', role: 'assistant' }],
    [7, '李雷', { name: '客服', role: 'assistant' }],
  ])('send_type %s', (sendType, visitor, expected) => {
    expect(senderOf(sendType, visitor)).toEqual(expected)
  })
})

describe('message mapping', () => {
  it('applies the content rule to an "image" list record and resolves its location', () => {
    window.__DESKTOP_BACKEND__ = 'http://127.0.0.1:8600'
    const shown = fromListRecord(
      { id: 7, send_type: 1, msg_type: 'image', content: '{"file_url":"/uploads/j.png"}', file_url: '/uploads/r.png', created_at: '2025-01-01T00:00:00Z' },
      '韩梅梅',
    )
    expect(shown).toMatchObject({ id: 7, name: '韩梅梅', role: 'assistant', file_url: 'http://127.0.0.1:8600/uploads/j.png', datetime: '2025-01-01T00:00:00Z' })
  })

  it('leaves JSON-looking text of a text message alone', () => {
    const shown = fromListRecord({ id: 8, send_type: 1, msg_type: 1, content: '{"file_url":"/uploads/j.png"}' })
    expect(shown).toMatchObject({ text: '{"file_url":"/uploads/j.png"}', file_url: '' })
  })

  it.each([
    ['msg_id first', { msg_id: 5, id: 6 }, 5],
    ['then id', { id: 6 }, 6],
    ['none: a ws_ id of the moment', {}, 'ws_1700000000000'],
  ])('a notification takes its id from %s', (_case, ids, expected) => {
    const now = new Date(1700000000000)
    const { message, id } = fromNotification({ send_type: 1, msg_type: 1, content: 'hi', ...ids }, undefined, now)
    expect(message.id).toBe(expected)
    expect(id).toBe(typeof expected === 'number' ? expected : undefined)
  })

  it('a notification without send_time is timed now', () => {
    const now = new Date('2025-03-01T10:00:00Z')
    expect(fromNotification({ send_type: 1, msg_type: 1 }, undefined, now).message.datetime).toBe(now.toISOString())
    expect(fromNotification({ send_type: 1, msg_type: 1, send_time: '2025-02-01T00:00:00Z' }, undefined, now).message.datetime).toBe('2025-02-01T00:00:00Z')
  })
})
