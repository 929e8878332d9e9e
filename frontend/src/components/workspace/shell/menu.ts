import type { Component } from 'vue'
import { BuildingIcon, ChatIcon, CloudIcon, DashboardIcon, HistoryIcon, TaskIcon, UserIcon } from 'tdesign-icons-vue-next'

export interface MenuEntry {
  value: string
  label: string
  icon: Component
  /** Roles that see the entry; none means everyone. */
  roles?: readonly string[]
  /** A console that opens in the system browser instead of a workspace page. */
  console?: '/tenant' | '/super'
}

const ENTRIES: readonly MenuEntry[] = [
  { value: 'dashboard', label: '工作台', icon: DashboardIcon },
  { value: 'chat', label: '在线接待', icon: ChatIcon },
  { value: 'tickets', label: '我的工单', icon: TaskIcon },
  { value: 'profile', label: '个人信息', icon: UserIcon },
  { value: 'login-logs', label: '登录记录', icon: HistoryIcon },
  { value: '__tenant_admin', label: '企业管理', icon: BuildingIcon, roles: ['tenant_admin', 'super_admin'], console: '/tenant' },
  { value: '__super_admin', label: '厂商管理', icon: CloudIcon, roles: ['super_admin'], console: '/super' },
]

/** The entries a user of `role` sees, in menu order. */
export function menuFor(role: string | undefined): MenuEntry[] {
  return ENTRIES.filter((entry) => !entry.roles || (role !== undefined && entry.roles.includes(role)))
}

/** Entries whose value starts with "__" act through their own click and never navigate. */
export function navigationTarget(value: string): string | null {
  return value.startsWith('__') ? null : `/workspace/${value}`
}

function below(path: string): string {
  const rest = path.replace(/^\/workspace\/?/, '').replace(/\/+$/, '')
  return rest
}

/** The entry marked active: the path after /workspace/ exactly, so pages below an entry mark none. */
export function activeEntry(path: string): string {
  const rest = below(path)
  return rest === '' ? 'dashboard' : rest
}

/** The breadcrumb's one item. */
export function pageTitle(path: string): string {
  const rest = below(path)
  if (rest === 'chat') return '在线接待'
  if (rest === 'profile' || rest === 'profile/edit') return '个人信息'
  if (rest === 'tickets' || rest.startsWith('tickets/')) return '我的工单'
  if (rest === 'login-logs') return '登录记录'
  return '控制台'
}
