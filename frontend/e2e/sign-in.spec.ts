import { ACCOUNTS, DEMO_PASSWORD, expect, loginForm, signIn, storageItem, test, toast } from './fixtures'

test.describe('sign-in', () => {
  test('a signed-out visitor of /admin/ signs in and lands on the workspace dashboard', async ({ page }) => {
    await page.goto('/admin/')
    await expect(page).toHaveURL(/\/admin\/login$/)
    await signIn(page, ACCOUNTS.agentLi, DEMO_PASSWORD)
    await expect(toast(page, '登录成功')).toBeVisible()
    await expect(page).toHaveURL(/\/admin\/workspace\/dashboard$/)
    await expect(page.getByRole('heading', { name: '控制台' })).toBeVisible()
    expect(await storageItem(page, 'token')).toMatch(/\S{20,}/)
    expect(JSON.parse((await storageItem(page, 'userInfo')) ?? '{}')).toMatchObject({ username: 'agent_li', role: 'agent' })

    // Signed in, the public pages lead back to the workspace, also after a full load.
    await page.goto('/admin/login')
    await expect(page).toHaveURL(/\/admin\/workspace\/dashboard$/)
  })

  for (const remember of [true, false]) {
    test(`"记住账号" ${remember ? 'ticked keeps' : 'unticked forgets'} the account for the next visit`, async ({ page }) => {
      // A previous visit remembered some account; this sign-in decides what stays.
      await page.goto('/admin/login')
      await page.evaluate(() => localStorage.setItem('rememberedAccount', '13900000000'))
      await page.reload()
      await expect(loginForm(page).account).toHaveValue('13900000000')

      await signIn(page, ACCOUNTS.agentLi, DEMO_PASSWORD, { remember })
      await expect(page).toHaveURL(/\/admin\/workspace\/dashboard$/)

      // Signing out the way support staff would: the clear-storage page keeps the remembered account.
      await page.goto('/clear-storage.html')
      await page.getByRole('button', { name: '清除登录状态' }).click()
      await expect(page.getByRole('heading', { name: '账号登录' })).toBeVisible({ timeout: 10_000 })
      const form = loginForm(page)
      await expect(form.account).toHaveValue(remember ? ACCOUNTS.agentLi : '')
      await expect(form.remember.locator('input')).toBeChecked({ checked: remember })
      await expect(form.password).toHaveValue('')
    })
  }

  test('a wrong password shows the backend\'s message and keeps what was typed', async ({ page }) => {
    await page.goto('/admin/login')
    const answer = page.waitForResponse((r) => r.url().endsWith('/api/v1/login'))
    await signIn(page, ACCOUNTS.agentLi, 'not-the-password')
    expect((await answer).status()).toBe(200)
    await expect(toast(page, '账号或密码错误')).toBeVisible()
    await expect(page).toHaveURL(/\/admin\/login$/)
    const form = loginForm(page)
    await expect(form.account).toHaveValue(ACCOUNTS.agentLi)
    await expect(form.password).toHaveValue('not-the-password')
    expect(await storageItem(page, 'token')).toBeNull()
  })

  test('an empty account is refused on the page and nothing is sent', async ({ page }) => {
    await page.goto('/admin/login')
    let sent = false
    page.on('request', (r) => {
      if (r.url().includes('/api/')) sent = true
    })
    await loginForm(page).password.fill(DEMO_PASSWORD)
    await loginForm(page).submit.click()
    await expect(page.getByText('请输入手机号')).toBeVisible()
    expect(sent).toBe(false)
  })

  test('the redirect query wins over the default landing', async ({ page }) => {
    await page.goto('/admin/login?redirect=%2Fworkspace%2Flogin-logs')
    await signIn(page, ACCOUNTS.agentLi, DEMO_PASSWORD)
    await expect(page).toHaveURL(/\/admin\/workspace\/login-logs$/)
    await expect(page.getByRole('heading', { name: '登录记录' })).toBeVisible()
  })

  test('a signed-out deep link to a ticket returns there after sign-in', async ({ page }) => {
    await page.goto('/admin/tenant/tickets/42')
    await expect(page).toHaveURL(/\/admin\/login\?/)
    expect(new URL(page.url()).searchParams.get('redirect')).toBe('/tenant/tickets/42')
    await signIn(page, ACCOUNTS.admin, DEMO_PASSWORD)
    await expect(page).toHaveURL(/\/admin\/tenant\/tickets\/42$/)
    await expect(page.getByRole('heading', { name: '工单详情' })).toBeVisible()
  })
})
