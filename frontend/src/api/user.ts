import request from './request'
import type { UserInfo } from './types'

export interface ProfileForm {
  username: string
  real_name: string
  email: string
  phone: string
}

export interface PresenceState {
  status?: number
  all_status?: Array<{ code: number; name: string }>
}

export function changePassword(body: { old_password: string; new_password: string }) {
  return request.post<null>('/user/change-password', body)
}

export function getCurrentUser() {
  return request.get<UserInfo>('/current-user')
}

export function updateProfile(form: ProfileForm) {
  return request.put<UserInfo | { data?: UserInfo }>('/user/profile', form)
}

/** Resolves when the name is free; a taken name fails with a message holding "已占用". */
export function checkUsername(username: string) {
  return request.get<null>('/user/check-username', { params: { username } })
}

export function getOnlineStatus() {
  return request.get<PresenceState>('/user/online-status')
}

export function setOnlineStatus(status: number) {
  return request.post<{ status?: number } | null>('/user/online-status', { status })
}
