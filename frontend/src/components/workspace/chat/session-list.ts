import { ref } from 'vue'
import type { Ref } from 'vue'
import { MessagePlugin } from 'tdesign-vue-next'
import { listAgentSessions } from '@/api/user-workspace'
import type { ChatSession, SessionTab } from '@/api/user-workspace'

/** Quiet time after the last `message_receive` before the list is loaded again. */
export const LIST_REFRESH_DELAY_MS = 500

/**
 * The session list of one tab with its version cursor. A reload replaces the rows; a newer
 * reload wins over an older one, and over a further page, whose reply comes later.
 */
export function useSessionList(tab: Ref<SessionTab>) {
  const sessions = ref<ChatSession[]>([])
  const listLoading = ref(false)
  const loadingMore = ref(false)
  const cursor = ref(0)
  const hasMore = ref(true)
  let reloadNumber = 0
  let refreshTimer: ReturnType<typeof setTimeout> | null = null

  async function load(reload: boolean): Promise<void> {
    if (reload) reloadNumber += 1
    const number = reloadNumber
    listLoading.value = true
    if (reload) {
      cursor.value = 0
      hasMore.value = true
    }
    try {
      const { data } = await listAgentSessions(tab.value, cursor.value)
      if (number !== reloadNumber) return
      const page = data?.list ?? []
      if (reload) {
        sessions.value = page
      } else {
        const held = new Set(sessions.value.map((row) => row.session_id))
        sessions.value.push(...page.filter((row) => !held.has(row.session_id)))
      }
      cursor.value = data?.version ?? 0
      hasMore.value = data?.has_more ?? false
    } catch {
      void MessagePlugin.error('加载会话失败')
    } finally {
      if (number === reloadNumber) listLoading.value = false
      loadingMore.value = false
    }
  }

  const reload = () => load(true)

  /** The next page, when none is on its way and one exists. */
  function loadMore(): Promise<void> | undefined {
    if (loadingMore.value || !hasMore.value) return undefined
    loadingMore.value = true
    return load(false)
  }

  function scheduleReload(): void {
    if (refreshTimer !== null) clearTimeout(refreshTimer)
    refreshTimer = setTimeout(() => {
      refreshTimer = null
      void reload()
    }, LIST_REFRESH_DELAY_MS)
  }

  function cancelScheduledReload(): void {
    if (refreshTimer !== null) clearTimeout(refreshTimer)
    refreshTimer = null
  }

  return { sessions, listLoading, loadingMore, cursor, hasMore, reload, loadMore, scheduleReload, cancelScheduledReload }
}
