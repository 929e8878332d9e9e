import type { Page } from '@playwright/test'
import { ACCOUNTS, DEMO_PASSWORD, expect, signIn, storageItem, test } from './fixtures'

/** Signs in through the page, then signs the same token out through the API, as another window would. */
async function signInAndRevoke(page: Page): Promise<string> {
  await page.goto('/admin/login')
  await signIn(page, ACCOUNTS.agentLi, DEMO_PASSWORD)
  await expect(page).toHaveURL(/\/admin\/workspace\/dashboard$/)
  const token = (await storageItem(page, 'token')) ?? ''
  expect(token).not.toBe('')
  const logout = await page.request.post('/api/v1/logout', { headers: { Authorization: `Bearer ${token}` } })
  expect(await logout.json()).toMatchObject({ code: 0 })
  return token
}

test.describe('a token revoked on the server', () => {
  test('is refused through the host with HTTP 401, the answer the page treats as signed out', async ({ page }) => {
    const token = await signInAndRevoke(page)
    // The request the page's REST client makes with its stored token, sent from a page of the
    // application that calls nothing itself (the workspace may already be reacting to the
    // revocation and leaving for the login page).
    const probe = await page.context().newPage()
    await probe.goto('/admin/nothing')
    const answer = await probe.evaluate(async (bearer) => {
      const response = await fetch('/api/v1/current-user', { headers: { Authorization: `Bearer ${bearer}` } })
      return { status: response.status, body: (await response.json()) as { code?: number } }
    }, token)
    expect(answer).toMatchObject({ status: 401, body: { code: 401 } })
  })

  test('sends the user to the login page on the next call', async ({ page }) => {
    await signInAndRevoke(page)
    await page.reload()
    await page.waitForURL((url) => url.pathname === '/login')
    await expect(page.getByRole('heading', { name: '账号登录' })).toBeVisible()
    expect(await storageItem(page, 'token')).toBeNull()
    expect(await storageItem(page, 'userInfo')).toBeNull()
  })
})
