/** Content kinds of a chat message; lists may name them as text instead of codes. */
export type ContentKind = 'text' | 'image' | 'file' | 'video'

export const MSG_TYPE = { text: 1, image: 2, file: 4, video: 5 } as const

const KIND_BY_CODE: Record<string, ContentKind> = {
  '2': 'image',
  image: 'image',
  '4': 'file',
  file: 'file',
  '5': 'video',
  video: 'video',
}

/** Any value other than the media codes and names is shown as text. */
export function contentKind(msgType: unknown): ContentKind {
  if (typeof msgType !== 'number' && typeof msgType !== 'string') return 'text'
  return Object.hasOwn(KIND_BY_CODE, String(msgType)) ? KIND_BY_CODE[String(msgType)]! : 'text'
}

export function isMediaType(msgType: unknown): boolean {
  return contentKind(msgType) !== 'text'
}

export type SenderRole = 'user' | 'assistant' | 'system'

export const SEND_TYPE = { system: 0, visitor: 1, agent: 2, robot: 3 } as const

/** Name and side of a message's sender; the visitor's name comes from the open session. */
export function senderOf(sendType: unknown, visitorName?: string | null): { name: string; role: SenderRole } {
  switch (sendType) {
    case SEND_TYPE.system:
      return { name: '系统', role: 'system' }
    case SEND_TYPE.visitor:
      return { name: visitorName || '访客', role: 'assistant' }
    case SEND_TYPE.agent:
      return { name: '自己', role: 'user' }
    case SEND_TYPE.robot:
      return { name: '机器人', role: 'assistant' }
    default:
      return { name: '客服', role: 'assistant' }
  }
}

export interface MediaFields {
  text: string
  file_url: string
  file_name: string
  file_size: number
}

function nonEmpty(value: unknown): boolean {
  return value !== undefined && value !== null && value !== ''
}

/**
 * A media message's content may be the JSON text of {text, file_url, file_name, file_size}:
 * its non-empty members win over the record's fields; any other content is the text itself.
 */
export function applyMediaContent(content: string, record: Omit<MediaFields, 'text'>): MediaFields {
  const fields: MediaFields = { text: content, ...record }
  let parsed: unknown
  try {
    parsed = JSON.parse(content)
  } catch {
    return fields
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return fields
  const object = parsed as Record<string, unknown>
  if (nonEmpty(object.text)) fields.text = String(object.text)
  if (nonEmpty(object.file_url)) fields.file_url = String(object.file_url)
  if (nonEmpty(object.file_name)) fields.file_name = String(object.file_name)
  if (nonEmpty(object.file_size)) {
    const size = Number(object.file_size)
    if (Number.isFinite(size)) fields.file_size = size
  }
  return fields
}

function desktopBackend(): string | undefined {
  return typeof window === 'undefined' ? undefined : window.__DESKTOP_BACKEND__
}

/**
 * Where to load a stored file from: inside the desktop shell a backend path ("/uploads/...")
 * is read from the backend origin itself; everything else is used as given.
 */
export function resolveMediaUrl<T>(location: T): T | string {
  if (typeof location !== 'string' || location === '') return location
  const backend = desktopBackend()
  if (!backend) return location
  if (!location.startsWith('/')) return location
  return backend.replace(/\/+$/, '') + location
}

/**
 * The resolved location when it can safely be an image source or a link target: a path of
 * the page's origin or an http(s) URL. Anything else ("javascript:", "data:", ...) comes from
 * message text that a sender controls and is dropped.
 */
export function displayMediaUrl(location: unknown): string {
  const resolved = resolveMediaUrl(location)
  if (typeof resolved !== 'string' || resolved === '') return ''
  if (resolved.startsWith('/') && !resolved.startsWith('//')) return resolved
  try {
    const url = new URL(resolved)
    return url.protocol === 'http:' || url.protocol === 'https:' ? resolved : ''
  } catch {
    return ''
  }
}
