import { computed, ref, shallowRef } from 'vue'
import { MessagePlugin } from 'tdesign-vue-next'
import { listSessionMessages } from '@/api/user-workspace'
import type { MessageId } from '@/api/user-workspace'
import { fromListRecord, messageKey } from './messages'
import type { DisplayMessage } from './messages'

export const OLDER_PAGE_SIZE = 20
/** Live messages are drawn in runs of this many, so that one more redraws only its own run. */
export const LIVE_CHUNK_SIZE = 40

/**
 * A run of consecutive messages drawn by one component: a page as it came from the backend, or
 * messages that arrived live. A change to a chunk replaces that chunk object only.
 */
export interface MessageChunk {
  key: number
  live: boolean
  messages: DisplayMessage[]
}

let chunkKeys = 0
const chunk = (messages: DisplayMessage[], live: boolean): MessageChunk => ({ key: ++chunkKeys, live, messages })

/**
 * The open conversation. Messages are kept oldest first, the order they are drawn in, in chunks
 * (older pages go in front as new chunks, live messages fill a small last chunk) so that neither
 * an older page nor a live message redraws what is already shown; an index of their ids
 * recognises a message in O(1) whichever way it arrives. Every
 * opening gets a number; a reply for an opening that is no longer current is dropped, so a slow
 * answer never replaces the conversation the agent has moved on to.
 */
export function useConversation() {
  const chunks = shallowRef<MessageChunk[]>([])
  const messages = computed(() => chunks.value.flatMap((c) => c.messages))
  const loadingMessages = ref(false)
  const loadingOlder = ref(false)
  const olderMayExist = ref(true)
  const olderCursor = ref<MessageId | ''>('')
  let ids = new Set<string>()
  let opening = 0
  let sessionId: string | null = null
  // Messages that arrived while the newest page was on its way; kept if the page lacks them.
  let arrivedWhileLoading: DisplayMessage[] = []

  function setMessages(list: DisplayMessage[]): void {
    chunks.value = list.length > 0 ? [chunk(list, false)] : []
    ids = new Set(list.map((m) => messageKey(m.id)))
  }

  function reset(): void {
    opening += 1
    sessionId = null
    setMessages([])
    arrivedWhileLoading = []
    loadingMessages.value = false
    loadingOlder.value = false
    olderMayExist.value = true
    olderCursor.value = ''
  }

  /** Loads the newest page; resolves true when it is shown (false: failed or overtaken). */
  async function open(id: string, visitorName: () => string | undefined): Promise<boolean> {
    reset()
    const mine = opening
    sessionId = id
    loadingMessages.value = true
    try {
      const { data } = await listSessionMessages(id)
      if (mine !== opening) return false
      const records = data?.list ?? []
      const page = records.map((record) => fromListRecord(record, visitorName()))
      const pageIds = new Set(page.map((m) => messageKey(m.id)))
      setMessages([...page, ...arrivedWhileLoading.filter((m) => !pageIds.has(messageKey(m.id)))])
      arrivedWhileLoading = []
      const oldest = records[0]
      if (oldest) olderCursor.value = oldest.id ?? oldest.msg_id ?? ''
      return true
    } catch {
      return false
    } finally {
      if (mine === opening) loadingMessages.value = false
    }
  }

  async function loadOlder(visitorName: () => string | undefined): Promise<void> {
    // While the newest page loads there is no cursor yet (an emptied view also sits at its top).
    if (sessionId === null || loadingMessages.value || loadingOlder.value || !olderMayExist.value) return
    const mine = opening
    loadingOlder.value = true
    try {
      const query = olderCursor.value === '' ? { page_size: OLDER_PAGE_SIZE } : { page_size: OLDER_PAGE_SIZE, last_id: olderCursor.value }
      const { data } = await listSessionMessages(sessionId, query)
      if (mine !== opening) return
      const records = data?.list ?? []
      if (records.length === 0) {
        olderMayExist.value = false
        return
      }
      const fresh = records.map((record) => fromListRecord(record, visitorName())).filter((m) => !ids.has(messageKey(m.id)))
      if (fresh.length === 0) {
        olderMayExist.value = false
        return
      }
      olderCursor.value = fresh[0]!.id
      for (const m of fresh) ids.add(messageKey(m.id))
      chunks.value = [chunk(fresh, false), ...chunks.value]
    } catch (err) {
      if (mine !== opening) return
      console.error('加载更早消息失败:', err)
      void MessagePlugin.error('加载更早消息失败')
    } finally {
      if (mine === opening) loadingOlder.value = false
    }
  }

  function has(id: MessageId): boolean {
    return ids.has(messageKey(id))
  }

  /** Adds a message at the newest end (the caller has checked for a duplicate). */
  function append(message: DisplayMessage): void {
    ids.add(messageKey(message.id))
    const list = chunks.value
    const last = list.at(-1)
    if (last?.live && last.messages.length < LIVE_CHUNK_SIZE) {
      chunks.value = [...list.slice(0, -1), { ...last, messages: [...last.messages, message] }]
    } else {
      chunks.value = [...list, chunk([message], true)]
    }
    if (loadingMessages.value) arrivedWhileLoading.push(message)
  }

  return {
    chunks,
    messages,
    loadingMessages,
    loadingOlder,
    olderMayExist,
    olderCursor,
    open,
    loadOlder,
    reset,
    has,
    append,
    currentSession: () => sessionId,
  }
}
