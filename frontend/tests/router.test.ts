import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { createAppRouter } from '@/router'
import { setPageURL } from './helpers/page'

/** Loads `url` as a fresh page would, with or without a stored token. */
async function openPage(url: string, signedIn: boolean) {
  if (signedIn) localStorage.setItem('token', 'tok')
  setActivePinia(createPinia())
  setPageURL(`http://127.0.0.1:8680${url}`)
  const router = createAppRouter()
  await router.push(router.options.history.location)
  await router.isReady()
  return router
}

beforeEach(() => {
  localStorage.clear()
})

describe('navigation guard', () => {
  it.each([
    // The router encodes what a query value must not hold ("&", "#", "+"), which round-trips.
    ['a signed-out deep link', '/admin/tenant/tickets/42', false, '/login?redirect=/tenant/tickets/42'],
    [
      'a signed-out link with query and fragment',
      '/admin/workspace/chat?session_id=s-1&x=a+b#end',
      false,
      '/login?redirect=/workspace/chat?session_id=s-1%26x=a%2Bb%23end',
    ],
    ['a signed-out console root, after its redirect', '/admin/super', false, '/login?redirect=/super/dashboard'],
    ['a signed-in login page', '/admin/login', true, '/workspace/dashboard'],
    ['a signed-in registration page', '/admin/register', true, '/workspace/dashboard'],
    ['a signed-in reset page', '/admin/forgot-password', true, '/workspace/dashboard'],
    ['a signed-out /admin', '/admin', false, '/login'],
    ['a signed-out /admin/', '/admin/', false, '/login'],
    ['a signed-in /admin/', '/admin/', true, '/workspace/dashboard'],
    ['a signed-out public page', '/admin/register', false, '/register'],
    ['a signed-in platform console of any role', '/admin/super', true, '/super/dashboard'],
    ['a signed-in tenant ticket', '/admin/tenant/tickets/42', true, '/tenant/tickets/42'],
    ['an unknown path', '/admin/nothing', false, '/nothing'],
    ['the login page outside the base', '/login', false, '/login'],
  ])('%s', async (_name, url, signedIn, expected) => {
    const router = await openPage(url, signedIn)
    expect(router.currentRoute.value.fullPath).toBe(expected)
    // The address bar shows the route under the base.
    expect(window.location.pathname + window.location.search + window.location.hash).toBe(
      `/admin${expected === '/' ? '/' : expected}`,
    )
  })

  it.each([
    ['/admin/tenant/tickets/42?tab=log&page=2', '/tenant/tickets/42?tab=log&page=2'],
    ['/admin/workspace/chat?session_id=a%20b#end', '/workspace/chat?session_id=a%20b#end'],
  ])('hands the interrupted %s to the login page as %s', async (url, redirect) => {
    const router = await openPage(url, false)
    expect(router.currentRoute.value.name).toBe('Login')
    expect(router.currentRoute.value.query.redirect).toBe(redirect)
  })

  it('leaves an unknown path without a page and without a redirect', async () => {
    const router = await openPage('/admin/nothing', true)
    expect(router.currentRoute.value.matched).toHaveLength(0)
  })
})

describe('route table', () => {
  it.each([
    ['/login', 'Login'],
    ['/register', 'Register'],
    ['/forgot-password', 'ForgotPassword'],
    ['/super/dashboard', 'SuperDashboard'],
    ['/super/tenants', 'SuperTenants'],
    ['/super/logs', 'SuperAuditLogs'],
    ['/super/sensitive-words', 'SuperSensitiveWords'],
    ['/super/sensitive-hits', 'SuperSensitiveHits'],
    ['/tenant/dashboard', 'TenantDashboard'],
    ['/tenant/info', 'TenantInfo'],
    ['/tenant/users', 'TenantUsers'],
    ['/tenant/agents', 'TenantAgents'],
    ['/tenant/replies', 'TenantReplies'],
    ['/tenant/robot-config', 'RobotConfig'],
    ['/tenant/robot-faq', 'RobotFAQ'],
    ['/tenant/history-sessions', 'TenantHistorySessions'],
    ['/tenant/install', 'TenantInstall'],
    ['/tenant/logs', 'TenantAuditLogs'],
    ['/tenant/sensitive-words', 'TenantSensitiveWords'],
    ['/tenant/sensitive-hits', 'TenantSensitiveHits'],
    ['/tenant/tickets', 'TenantTickets'],
    ['/tenant/tickets/7', 'TenantTicketDetail'],
    ['/tenant/ticket-categories', 'TenantTicketCategories'],
    ['/tenant/ticket-slas', 'TenantTicketSLAs'],
    ['/workspace/dashboard', 'AdminDashboard'],
    ['/workspace/chat', 'AdminChat'],
    ['/workspace/profile', 'AdminProfile'],
    ['/workspace/profile/edit', 'AdminProfileEdit'],
    ['/workspace/login-logs', 'AdminLoginLogs'],
    ['/workspace/tickets', 'AdminTickets'],
    ['/workspace/tickets/7', 'AdminTicketDetail'],
  ])('%s opens %s with its page loaded', async (path, name) => {
    const router = await openPage(`/admin${path}`, !['Login', 'Register', 'ForgotPassword'].includes(name))
    const route = router.currentRoute.value
    expect(route.name).toBe(name)
    for (const record of route.matched) expect(typeof record.components?.default).toBe('object')
  })
})
