import type { ChatMessage, MessageId } from '@/api/user-workspace'
import { applyMediaContent, displayMediaUrl, isMediaType, senderOf } from '@/utils/media'
import type { SenderRole } from '@/utils/media'

/** A message as the conversation keeps and draws it. */
export interface DisplayMessage {
  id: MessageId
  name: string
  role: SenderRole
  text: string
  datetime: string
  msg_type?: number | string
  /** Already resolved for display (and empty when it is not a safe location). */
  file_url: string
  file_name: string
  file_size: number
}

/** Ids are compared as text, so 42 and "42" are the same message. */
export function messageKey(id: MessageId): string {
  return String(id)
}

function build(record: ChatMessage, visitorName: string | undefined, id: MessageId, datetime: string): DisplayMessage {
  const { name, role } = senderOf(record.send_type, visitorName)
  let fields = {
    text: record.content ?? '',
    file_url: record.file_url ?? '',
    file_name: record.file_name ?? '',
    file_size: record.file_size ?? 0,
  }
  if (isMediaType(record.msg_type)) {
    fields = applyMediaContent(fields.text, { file_url: fields.file_url, file_name: fields.file_name, file_size: fields.file_size })
  }
  return {
    id,
    name,
    role,
    text: fields.text,
    datetime,
    msg_type: record.msg_type,
    file_url: displayMediaUrl(fields.file_url),
    file_name: fields.file_name,
    file_size: fields.file_size,
  }
}

/** A record of a REST list. */
export function fromListRecord(record: ChatMessage, visitorName?: string): DisplayMessage {
  return build(record, visitorName, record.id ?? record.msg_id ?? '', record.created_at ?? '')
}

/**
 * A record pushed by `message_receive`: its id is `msg_id` (or `id`), its time `send_time`
 * (or now). An id of undefined means the notification carried none.
 */
export function fromNotification(
  record: ChatMessage,
  visitorName: string | undefined,
  now: Date = new Date(),
): { message: DisplayMessage; id: MessageId | undefined } {
  const id = record.msg_id ?? record.id ?? undefined
  const hasId = id !== undefined && id !== null && id !== ''
  const message = build(record, visitorName, hasId ? id : `ws_${now.getTime()}`, record.send_time || now.toISOString())
  return { message, id: hasId ? id : undefined }
}
