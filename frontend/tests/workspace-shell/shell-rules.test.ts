import { describe, expect, it, vi } from 'vitest'
import { activeEntry, menuFor, navigationTarget, pageTitle } from '@/components/workspace/shell/menu'
import { consoleOpener, isDesktopShell } from '@/components/workspace/shell/console'
import { passwordChangeRules, weightedLength } from '@/components/workspace/shell/password-rules'
import { firstError } from '@/views/auth/rules'

const WORKSPACE = ['工作台', '在线接待', '我的工单', '个人信息', '登录记录']

describe('menu', () => {
  it.each([
    ['agent', WORKSPACE],
    ['tenant_admin', [...WORKSPACE, '企业管理']],
    ['super_admin', [...WORKSPACE, '企业管理', '厂商管理']],
    ['an unknown role', WORKSPACE],
    [undefined, WORKSPACE],
  ])('for %s', (role, labels) => {
    expect(menuFor(role).map((entry) => entry.label)).toEqual(labels)
  })

  it.each([
    ['dashboard', '/workspace/dashboard'],
    ['login-logs', '/workspace/login-logs'],
    ['__tenant_admin', null],
    ['__super_admin', null],
  ])('choosing %s navigates to %s', (value, target) => {
    expect(navigationTarget(value)).toBe(target)
  })

  it.each([
    ['/workspace', 'dashboard', '控制台'],
    ['/workspace/', 'dashboard', '控制台'],
    ['/workspace/dashboard', 'dashboard', '控制台'],
    ['/workspace/chat', 'chat', '在线接待'],
    ['/workspace/profile', 'profile', '个人信息'],
    ['/workspace/profile/edit', 'profile/edit', '个人信息'],
    ['/workspace/tickets', 'tickets', '我的工单'],
    ['/workspace/tickets/42', 'tickets/42', '我的工单'],
    ['/workspace/login-logs', 'login-logs', '登录记录'],
    ['/workspace/nothing', 'nothing', '控制台'],
  ])('on %s the active value is %s and the title %s', (path, active, title) => {
    const values = menuFor('super_admin').map((entry) => entry.value)
    expect(activeEntry(path)).toBe(active)
    // Pages below an entry mark none.
    expect(values.includes(activeEntry(path))).toBe(['dashboard', 'chat', 'profile', 'tickets', 'login-logs'].includes(active))
    expect(pageTitle(path)).toBe(title)
  })
})

describe('opening a console', () => {
  it.each([
    ['the Linux window', { protocol: 'app:', hostname: 'localhost', origin: 'app://localhost' }, true],
    ['the web view virtual host', { protocol: 'https:', hostname: 'velmora.localhost', origin: 'https://velmora.localhost' }, true],
    ['serve mode in a browser', { protocol: 'http:', hostname: '127.0.0.1', origin: 'http://127.0.0.1:9000' }, false],
    ['a site over https', { protocol: 'https:', hostname: 'kefu.example.com', origin: 'https://kefu.example.com' }, false],
  ])('in %s', (_name, location, desktop) => {
    expect(isDesktopShell(location)).toBe(desktop)
    const fetch = vi.fn(() => Promise.reject(new Error('host endpoint down')))
    const open = vi.fn()
    consoleOpener(location, { fetch, open })('/tenant')
    if (desktop) {
      expect(fetch).toHaveBeenCalledWith('/api/open-browser?path=%2Ftenant')
      expect(open).not.toHaveBeenCalled()
    } else {
      expect(open).toHaveBeenCalledWith(`${location.origin}/admin/tenant`, '_blank')
      expect(fetch).not.toHaveBeenCalled()
    }
  })
})

describe('password change form', () => {
  it.each([
    ['empty current password', 'oldPassword', '', {}, '请输入当前密码'],
    ['any current password', 'oldPassword', 'x', {}, null],
    ['empty new password', 'newPassword', '', {}, '请输入新密码'],
    ['5 characters', 'newPassword', 'abcde', {}, '密码长度为6-20位'],
    ['6 characters', 'newPassword', 'abcdef', {}, null],
    ['20 characters', 'newPassword', 'a'.repeat(20), {}, null],
    ['21 characters', 'newPassword', 'a'.repeat(21), {}, '密码长度为6-20位'],
    ['2 Chinese characters and a letter count as 5', 'newPassword', '密码a', {}, '密码长度为6-20位'],
    ['3 Chinese characters count as 6', 'newPassword', '密码好', {}, null],
    ['10 Chinese characters count as 20', 'newPassword', '密'.repeat(10), {}, null],
    ['10 Chinese characters and a letter count as 21', 'newPassword', `${'密'.repeat(10)}a`, {}, '密码长度为6-20位'],
    ['empty confirmation', 'confirmPassword', '', { newPassword: 'abcdef' }, '请确认密码'],
    ['different confirmation', 'confirmPassword', 'abcdeg', { newPassword: 'abcdef' }, '两次输入的密码不一致'],
    ['equal confirmation', 'confirmPassword', 'abcdef', { newPassword: 'abcdef' }, null],
  ] as const)('%s', (_name, field, value, form, expected) => {
    expect(firstError(passwordChangeRules[field], value, form)).toBe(expected)
  })

  it('counts an emoji outside ASCII as two', () => {
    expect(weightedLength('🔒abc')).toBe(5)
  })
})
