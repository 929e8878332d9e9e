import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { MockInstance } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useAuthStore } from '@/stores/auth'
import { realtime } from '@/stores/realtime'

function freshStore() {
  setActivePinia(createPinia())
  return useAuthStore()
}

let consoleError: MockInstance<typeof console.error>

beforeEach(() => {
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => undefined)
})

describe('loading the stored state', () => {
  it.each([
    ['absent', null, {}, 0],
    ['empty', '', {}, 0],
    ['the text "undefined"', 'undefined', {}, 0],
    ['the text "null"', 'null', {}, 0],
    ['not JSON', '{"username":', {}, 1],
    ['a JSON scalar', '42', {}, 1],
    ['a record', '{"username":"amy","role":"agent"}', { username: 'amy', role: 'agent' }, 0],
  ])('userInfo %s', (_name, stored, expected, errorLines) => {
    if (stored !== null) localStorage.setItem('userInfo', stored)
    expect(freshStore().userInfo).toEqual(expected)
    expect(consoleError).toHaveBeenCalledTimes(errorLines)
    if (errorLines) expect(consoleError.mock.calls[0]![0]).toBe('Failed to parse userInfo from localStorage:')
  })

  it.each([
    ['absent', null, '', false],
    ['present', 'tok', 'tok', true],
  ])('token %s', (_name, stored, token, signedIn) => {
    if (stored !== null) localStorage.setItem('token', stored)
    const auth = freshStore()
    expect(auth.token).toBe(token)
    expect(auth.isLoggedIn).toBe(signedIn)
  })

  it('reads storage once: later writes by others are seen only by a new store', () => {
    const auth = freshStore()
    localStorage.setItem('token', 'written-elsewhere')
    expect(auth.token).toBe('')
    expect(freshStore().token).toBe('written-elsewhere')
  })
})

describe('changing the state', () => {
  it('mirrors the token and the record into storage', () => {
    const auth = freshStore()
    auth.setToken('abc')
    auth.setUserInfo({ username: 'amy', role: 'tenant_admin' })
    expect(localStorage.getItem('token')).toBe('abc')
    expect(JSON.parse(localStorage.getItem('userInfo')!)).toEqual({ username: 'amy', role: 'tenant_admin' })
    expect(auth.isLoggedIn).toBe(true)
    // A new page load finds the same state.
    const reloaded = freshStore()
    expect(reloaded.token).toBe('abc')
    expect(reloaded.userInfo.role).toBe('tenant_admin')
  })

  it('signs out: both keys removed, other keys kept, the channel closed', () => {
    const disconnect = vi.spyOn(realtime, 'disconnect')
    localStorage.setItem('rememberedAccount', '13800000000')
    const auth = freshStore()
    auth.setToken('abc')
    auth.setUserInfo({ username: 'amy' })
    auth.logout()
    expect(auth.token).toBe('')
    expect(auth.userInfo).toEqual({})
    expect(auth.isLoggedIn).toBe(false)
    expect(localStorage.getItem('token')).toBeNull()
    expect(localStorage.getItem('userInfo')).toBeNull()
    expect(localStorage.getItem('rememberedAccount')).toBe('13800000000')
    expect(disconnect).toHaveBeenCalledTimes(1)
  })

  it.each([
    [{}, 'agent', false],
    [{}, '', false],
    [{ role: 'agent' }, 'agent', true],
    [{ role: 'agent' }, 'super_admin', false],
    [{ role: 'super_admin' }, 'super_admin', true],
  ])('hasRole on %j with %s is %s', (info, role, expected) => {
    const auth = freshStore()
    auth.setUserInfo(info)
    expect(auth.hasRole(role)).toBe(expected)
  })
})
