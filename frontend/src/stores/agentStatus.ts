import { computed, ref } from 'vue'
import { defineStore } from 'pinia'
import { getOnlineStatus, setOnlineStatus } from '@/api/user'

export interface PresenceEntry {
  code: number
  name: string
}

/** The codes the switcher offers until the backend sends its own list. */
export const DEFAULT_STATUSES: readonly PresenceEntry[] = Object.freeze([
  { code: 0, name: '离线' },
  { code: 1, name: '在线' },
  { code: 2, name: '忙碌' },
  { code: 3, name: '离开' },
  { code: 4, name: '小休' },
  { code: 5, name: '隐身' },
])

const OFFLINE_COLOR = '#8c8c8c'
const AWAY_COLOR = '#faad14'

// Colours and the two flags belong to the code, whatever names the backend gives it.
const COLORS: Record<number, string> = {
  0: OFFLINE_COLOR,
  1: '#52c41a',
  2: AWAY_COLOR,
  3: AWAY_COLOR,
  4: AWAY_COLOR,
  5: '#d9d9d9',
}

export function presenceColor(code: number): string {
  return COLORS[code] ?? OFFLINE_COLOR
}

/** Online, busy, away and short break count as present; offline and invisible do not. */
export function isOnlineCode(code: number): boolean {
  return code >= 1 && code <= 4
}

/** Only an agent who is plainly online takes waiting sessions. */
export function canAcceptCode(code: number): boolean {
  return code === 1
}

export function presenceName(code: number, statuses: readonly PresenceEntry[]): string {
  return statuses.find((entry) => entry.code === code)?.name ?? '离线'
}

function codeOf(value: unknown): number | undefined {
  const code = typeof value === 'string' && value.trim() !== '' ? Number(value) : value
  return typeof code === 'number' && Number.isInteger(code) ? code : undefined
}

function statusListOf(value: unknown): PresenceEntry[] | undefined {
  if (!Array.isArray(value)) return undefined
  const list: PresenceEntry[] = []
  for (const item of value as unknown[]) {
    if (item === null || typeof item !== 'object') continue
    const code = codeOf((item as { code?: unknown }).code)
    const name = (item as { name?: unknown }).name
    if (code !== undefined) list.push({ code, name: typeof name === 'string' ? name : String(code) })
  }
  return list
}

/** The agent's presence as the backend keeps it: one instance for the whole interface. */
export const useAgentStatusStore = defineStore('agentStatus', () => {
  const currentStatus = ref(0)
  const allStatuses = ref<PresenceEntry[]>([...DEFAULT_STATUSES])
  const loading = ref(false)

  const isOnline = computed(() => isOnlineCode(currentStatus.value))
  const canAccept = computed(() => canAcceptCode(currentStatus.value))
  const statusColor = computed(() => presenceColor(currentStatus.value))
  const statusText = computed(() => presenceName(currentStatus.value, allStatuses.value))

  /** Reads the presence; a failure keeps the values and does not reach the caller. */
  async function fetchStatus(): Promise<void> {
    loading.value = true
    try {
      const { data } = await getOnlineStatus()
      if (data !== null && typeof data === 'object') {
        currentStatus.value = codeOf(data.status) ?? 0
        allStatuses.value = statusListOf(data.all_status) ?? [...DEFAULT_STATUSES]
      }
    } catch (err) {
      console.error('[AgentStatus] 获取在线状态失败:', err)
    } finally {
      loading.value = false
    }
  }

  /** Sets the presence; the backend's answer decides the code shown. Failures reach the caller. */
  async function changeStatus(code: number): Promise<void> {
    const { data } = await setOnlineStatus(code)
    currentStatus.value = codeOf(data?.status) ?? code
  }

  return { currentStatus, allStatuses, loading, isOnline, canAccept, statusColor, statusText, fetchStatus, changeStatus }
})
