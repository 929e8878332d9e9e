import { computed, ref } from 'vue'
import { defineStore } from 'pinia'
import type { UserInfo } from '@/api/types'
import { clearSignIn, readToken, readUserInfo, writeToken, writeUserInfo } from './auth-storage'
import { realtime } from './realtime'

/** Sign-in state: the bearer token and the user's record, mirrored into browser storage. */
export const useAuthStore = defineStore('auth', () => {
  const token = ref(readToken())
  const userInfo = ref<UserInfo>(readUserInfo())

  const isLoggedIn = computed(() => token.value !== '')

  function setToken(value: string): void {
    token.value = value
    writeToken(value)
  }

  function setUserInfo(info: UserInfo): void {
    userInfo.value = info
    writeUserInfo(info)
  }

  function logout(): void {
    token.value = ''
    userInfo.value = {}
    clearSignIn()
    realtime.disconnect()
  }

  function hasRole(role: string): boolean {
    return userInfo.value.role !== undefined && userInfo.value.role === role
  }

  return { token, userInfo, isLoggedIn, setToken, setUserInfo, logout, hasRole }
})
