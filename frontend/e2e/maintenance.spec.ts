import type { Page } from '@playwright/test'
import { ACCOUNTS, DEMO_PASSWORD, expect, signIn, storageItem, test } from './fixtures'

async function signInAsAgent(page: Page, remember = false) {
  await page.goto('/admin/login')
  await signIn(page, ACCOUNTS.agentLi, DEMO_PASSWORD, { remember })
  await expect(page).toHaveURL(/\/admin\/workspace\/dashboard$/)
}

test.describe('maintenance pages', () => {
  // The start page is the row that must carry the backend globals; the stand-alone pages never do.
  const pages = [
    { file: 'clear-storage.html', title: '清除登录状态', heading: '🔧 清除登录状态', injected: false },
    { file: 'debug.html', title: '调试信息', heading: '🔍 应用调试信息', injected: false },
    { file: 'test.html', title: 'Test', heading: '如果看到这个，说明服务器正常', injected: false },
    { file: 'simple-test.html', title: '简单测试', heading: 'Vue 应用已挂载！', injected: false },
    { file: '', title: 'Velmora客服', heading: '账号登录', injected: true },
  ]
  for (const { file, title, heading, injected } of pages) {
    for (const prefix of ['', '/admin']) {
      test(`${prefix}/${file} is served ${injected ? 'with' : 'without'} the injected script`, async ({ page }) => {
        const answer = await page.request.get(`${prefix}/${file}`)
        expect(answer.status()).toBe(200)
        expect(answer.headers()['content-type']).toBe('text/html; charset=utf-8')
        expect((await answer.text()).includes('__DESKTOP_BACKEND__')).toBe(injected)

        await page.goto(`${prefix}/${file}`)
        await expect(page).toHaveTitle(title)
        await expect(page.getByRole('heading', { name: heading })).toBeVisible()
        expect(await page.evaluate(() => typeof (window as { __DESKTOP_BACKEND__?: unknown }).__DESKTOP_BACKEND__)).toBe(
          injected ? 'string' : 'undefined',
        )
      })
    }
  }

  test('the clear page reports a stored sign-in, clears it and moves on to the login page', async ({ page }) => {
    await signInAsAgent(page)
    await page.goto('/clear-storage.html')
    const status = page.locator('#status')
    await expect(status).toContainText('⚠️ 检测到登录状态：')
    await expect(status).toContainText('Token: 存在')
    await expect(status).toContainText('UserInfo: 存在')

    await page.getByRole('button', { name: '清除登录状态' }).click()
    await expect(status).toHaveText('✅ 已清除！3秒后跳转到登录页...')
    expect(await storageItem(page, 'token')).toBeNull()
    expect(await storageItem(page, 'userInfo')).toBeNull()
    // Three seconds later the start page, which now shows the login page.
    await page.waitForURL(/\/admin\/login$/, { timeout: 10_000 })
    await expect(page.getByRole('heading', { name: '账号登录' })).toBeVisible()
  })

  test('the clear page opened while signed out shows no notice and still moves on', async ({ page }) => {
    await page.goto('/admin/clear-storage.html')
    const status = page.locator('#status')
    await expect(page.getByRole('heading', { name: '🔧 清除登录状态' })).toBeVisible()
    await expect(status).toBeEmpty()
    await page.getByRole('button', { name: '清除登录状态' }).click()
    await page.waitForURL(/\/admin\/login$/, { timeout: 10_000 })
  })

  test('the debug page shows the sign-in without the token and empties the whole storage', async ({ page }) => {
    await signInAsAgent(page, true)
    const token = (await storageItem(page, 'token')) ?? ''
    await page.goto('/debug.html')
    await expect(page.getByText('✅ 检测到 Token')).toBeVisible()
    await expect(page.getByText('✅ 用户信息完整')).toBeVisible()
    await expect(page.getByText('用户名: agent_li')).toBeVisible()
    await expect(page.getByText('角色: agent')).toBeVisible()
    const shown = JSON.parse(await page.locator('#storage').innerText())
    expect(shown).toMatchObject({ token: '存在', userInfo: { username: 'agent_li' } })
    expect(await page.content()).not.toContain(token)

    page.once('dialog', (dialog) => {
      expect(dialog.message()).toBe('已清除所有数据！')
      void dialog.accept()
    })
    await page.getByRole('button', { name: '清除所有数据' }).click()
    await expect(page.getByText('⚠️ 未检测到 Token，您未登录')).toBeVisible()
    await expect(page.getByText('✅ 用户信息完整')).toBeHidden()
    expect(await page.evaluate(() => localStorage.length)).toBe(0)

    // Signed out now, the workspace entry shows the login page, without the remembered account.
    await page.getByRole('button', { name: '跳转到坐席工作台' }).click()
    await expect(page.getByRole('heading', { name: '账号登录' })).toBeVisible()
    await expect(page.getByPlaceholder('手机号', { exact: true })).toHaveValue('')
  })
})
