import { ACCOUNTS, DEMO_PASSWORD, expect, loginForm, signIn, storageItem, test, toast } from './fixtures'
import { loadState, startBackend, stopBackend } from './servers'

test.describe('backend down', () => {
  // The run's one backend goes away for these tests and comes back for the rest of the suite.
  test.beforeAll(async () => {
    await stopBackend(loadState())
  })
  test.afterAll(async () => {
    await startBackend(loadState())
  })

  test('signing in shows "后端服务不可用" and leaves the user signed out on the page', async ({ page }) => {
    await page.goto('/admin/login')
    const answer = page.waitForResponse((r) => r.url().endsWith('/api/v1/login'))
    await signIn(page, ACCOUNTS.agentLi, DEMO_PASSWORD)
    expect((await answer).status()).toBe(502)
    await expect(toast(page, '后端服务不可用')).toBeVisible()
    await expect(page).toHaveURL(/\/admin\/login$/)
    await expect(loginForm(page).account).toHaveValue(ACCOUNTS.agentLi)
    expect(await storageItem(page, 'token')).toBeNull()
  })
})
