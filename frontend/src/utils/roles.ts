import type { UserInfo } from '@/api/types'

export type TagTheme = 'danger' | 'warning' | 'primary' | 'default'

const roles: Record<string, { label: string; theme: TagTheme }> = {
  super_admin: { label: '超级管理员', theme: 'danger' },
  tenant_admin: { label: '企业管理员', theme: 'warning' },
  agent: { label: '坐席', theme: 'primary' },
}

/** Label of a role; an unknown role is shown as its code. */
export function roleLabel(role: string | undefined): string {
  if (!role) return ''
  return Object.hasOwn(roles, role) ? roles[role]!.label : role
}

export function roleTheme(role: string | undefined): TagTheme {
  return role && Object.hasOwn(roles, role) ? roles[role]!.theme : 'default'
}

export function isAdmin(user: UserInfo): boolean {
  return user.role === 'super_admin' || user.role === 'tenant_admin'
}
