import type { Locator, Page } from '@playwright/test'
import { ACCOUNTS, DEMO_PASSWORD, expect, signIn, storageItem, test, toast } from './fixtures'
import { callAs, registerAccount, signInAtBackend } from './workspace-shell.helpers'

const menu = (page: Page) => page.locator('.ws-aside .t-menu__item')
const breadcrumb = (page: Page) => page.locator('.ws-header .t-breadcrumb')
const presenceButton = (page: Page) => page.getByTestId('presence-switcher')
const dropdownItem = (page: Page, text: string) => page.locator('.t-dropdown__item').filter({ hasText: text })

async function signInTo(page: Page, account: string, password = DEMO_PASSWORD, path = '/admin/login'): Promise<string> {
  await page.goto(path)
  await signIn(page, account, password)
  await expect(page).toHaveURL(/\/admin\/workspace\//)
  return (await storageItem(page, 'token')) ?? ''
}

async function openDropdown(page: Page, trigger: Locator, item: string): Promise<Locator> {
  const entry = dropdownItem(page, item)
  // A click during the closing animation of the previous choice only closes it: click again.
  await expect(async () => {
    if (!(await entry.isVisible())) await trigger.click()
    await expect(entry).toBeVisible({ timeout: 1000 })
  }).toPass()
  return entry
}

async function choosePresence(page: Page, name: string): Promise<void> {
  const entry = await openDropdown(page, presenceButton(page), name)
  await entry.click()
  // The menu closes on a choice; the next opening starts from a closed menu.
  await expect(entry).toBeHidden()
}

function dialog(page: Page, title: string): Locator {
  return page.locator('.t-dialog').filter({ hasText: title })
}

test.describe('workspace shell', () => {
  const roles = [
    { who: 'an agent', account: ACCOUNTS.agentLi, extra: [] as string[] },
    { who: 'a tenant administrator', account: ACCOUNTS.admin, extra: ['企业管理'] },
    { who: 'a platform administrator', account: '13800000000', extra: ['企业管理', '厂商管理'] },
  ]
  for (const { who, account, extra } of roles) {
    test(`the menu of ${who}`, async ({ page }) => {
      await signInTo(page, account)
      await expect(menu(page)).toHaveText(['工作台', '在线接待', '我的工单', '个人信息', '登录记录', ...extra])
    })
  }

  test('menu, title and side bar: entries navigate, pages below an entry mark none, console entries open a window', async ({ page }) => {
    await signInTo(page, ACCOUNTS.admin)
    await expect(breadcrumb(page)).toHaveText('控制台')
    // The side bar starts collapsed: the logo without the product name.
    await expect(page.locator('.ws-logo-name')).toHaveCount(0)
    await page.getByTestId('menu-toggle').click()
    await expect(page.locator('.ws-logo-name')).toHaveText('Velmora客服')

    await menu(page).filter({ hasText: '登录记录' }).click()
    await expect(page).toHaveURL(/\/admin\/workspace\/login-logs$/)
    await expect(breadcrumb(page)).toHaveText('登录记录')
    await expect(menu(page).filter({ hasText: '登录记录' })).toHaveClass(/t-is-active/)

    await menu(page).filter({ hasText: '个人信息' }).click()
    await page.getByRole('button', { name: '编辑' }).click()
    await expect(page).toHaveURL(/\/admin\/workspace\/profile\/edit$/)
    await expect(breadcrumb(page)).toHaveText('个人信息')
    await expect(page.locator('.ws-aside .t-menu__item.t-is-active')).toHaveCount(0)

    // Outside the desktop window the tenant console opens in a new browser window.
    const popup = page.waitForEvent('popup')
    await menu(page).filter({ hasText: '企业管理' }).click()
    const opened = await popup
    await expect(opened).toHaveURL(/\/admin\/tenant(\/dashboard)?$/)
    await opened.close()
    await expect(page).toHaveURL(/\/admin\/workspace\/profile\/edit$/)
  })

  test('presence: a choice is sent even when current, and a change made elsewhere shows without any action', async ({ page }) => {
    const password = 'Shell-pres-1'
    const phone = await registerAccount(page.request, password)
    const token = await signInTo(page, phone, password)
    await expect(presenceButton(page)).toHaveText(/离线|在线/)

    await choosePresence(page, '忙碌')
    await expect(toast(page, '状态已更新')).toBeVisible()
    await expect(presenceButton(page)).toHaveText('忙碌')

    const again = page.waitForRequest((r) => r.url().endsWith('/api/v1/user/online-status') && r.method() === 'POST')
    await choosePresence(page, '忙碌')
    expect((await again).postDataJSON()).toEqual({ status: 2 })
    await expect(toast(page, '状态已更新')).toHaveCount(2)

    // Another window of the same user sets "离开": the backend's notice refreshes this one.
    await callAs(page.request, token, 'POST', '/user/online-status', { status: 3 })
    await expect(presenceButton(page)).toHaveText('离开')
    await expect(presenceButton(page).locator('.presence-dot')).toHaveCSS('background-color', 'rgb(250, 173, 20)')

    await page.reload()
    await expect(presenceButton(page)).toHaveText('离开')
  })

  test('password change: rules first, a wrong current password keeps the dialog, success signs out 1.5 s later', async ({ page }) => {
    const password = 'Shell-pass-1'
    const phone = await registerAccount(page.request, password)
    await signInTo(page, phone, password)
    await (await openDropdown(page, page.getByTestId('user-menu'), '修改密码')).click()
    const box = dialog(page, '修改密码')
    await expect(box).toBeVisible()

    await box.getByPlaceholder('请输入当前密码').fill(password)
    await box.getByPlaceholder('请输入新密码（6-20位）').fill('abcde')
    await box.getByPlaceholder('请再次输入新密码').fill('abcdef')
    await box.getByRole('button', { name: '确定' }).click()
    await expect(box.getByText('密码长度为6-20位')).toBeVisible()
    await expect(box.getByText('两次输入的密码不一致')).toBeVisible()

    await box.getByPlaceholder('请输入当前密码').fill('not-the-password')
    await box.getByPlaceholder('请输入新密码（6-20位）').fill('Shell-pass-2')
    await box.getByPlaceholder('请再次输入新密码').fill('Shell-pass-2')
    await box.getByRole('button', { name: '确定' }).click()
    await expect(toast(page, '修改密码失败')).toBeVisible()
    await expect(box).toBeVisible()
    await expect(box.getByPlaceholder('请输入新密码（6-20位）')).toHaveValue('Shell-pass-2')

    await box.getByPlaceholder('请输入当前密码').fill(password)
    const changed = page.waitForResponse((r) => r.url().endsWith('/api/v1/user/change-password'))
    let logoutSent = false
    page.on('request', (r) => {
      if (r.url().endsWith('/api/v1/logout')) logoutSent = true
    })
    await box.getByRole('button', { name: '确定' }).click()
    await changed
    const answeredAt = Date.now()
    await expect(toast(page, '密码修改成功，请重新登录')).toBeVisible()
    await expect(box).toBeHidden()
    expect(page.url()).toMatch(/\/admin\/workspace\//)
    await expect(page).toHaveURL(/\/admin\/login$/)
    expect(Date.now() - answeredAt).toBeGreaterThanOrEqual(1400)
    expect(await storageItem(page, 'token')).toBeNull()
    expect(logoutSent).toBe(false)

    // The new password is the one that signs in now.
    await signIn(page, phone, 'Shell-pass-2')
    await expect(page).toHaveURL(/\/admin\/workspace\/dashboard$/)
  })

  test('sign-out tells the backend with the token, which then stops working', async ({ page }) => {
    const password = 'Shell-quit-1'
    const token = await signInTo(page, await registerAccount(page.request, password), password)
    const logout = page.waitForRequest((r) => r.url().endsWith('/api/v1/logout'))
    await (await openDropdown(page, page.getByTestId('user-menu'), '退出登录')).click()
    // Compared, not printed: a failure message must not carry the token.
    expect((await logout).headers().authorization === `Bearer ${token}`, 'the sign-out carries the sign-in token').toBe(true)
    await expect(toast(page, '已退出登录')).toBeVisible()
    await expect(page).toHaveURL(/\/admin\/login$/)
    expect(await storageItem(page, 'token')).toBeNull()
    const answer = await page.request.get('/api/v1/current-user', { headers: { Authorization: `Bearer ${token}` } })
    expect(answer.status()).toBe(401)
  })
})

test.describe('profile', () => {
  test('edit with the live username check, then the view shows the saved record', async ({ page }) => {
    const password = 'Shell-prof-1'
    const phone = await registerAccount(page.request, password)
    await signInTo(page, phone, password, '/admin/login?redirect=%2Fworkspace%2Fprofile')
    await expect(page.getByRole('heading', { name: '个人信息' })).toBeVisible()
    const details = page.getByTestId('profile-details')
    await expect(details).toContainText(`用户名${phone}`)
    await expect(details).toContainText('角色企业管理员')
    await expect(details).toContainText('状态正常')
    await expect(details).toContainText(/注册时间\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}/)

    await page.getByRole('button', { name: '编辑' }).click()
    const username = page.getByPlaceholder('3-20位字母、数字、下划线')
    await expect(username).toHaveValue(phone)
    const checks: string[] = []
    page.on('request', (r) => {
      if (r.url().includes('/api/v1/user/check-username')) checks.push(new URL(r.url()).searchParams.get('username') ?? '')
    })

    await username.fill('ab')
    await expect(page.getByText('用户名至少3位')).toBeVisible()
    await username.fill('a-b')
    await expect(page.getByText('只能包含字母、数字和下划线')).toBeVisible()
    await username.fill('agent_li')
    await expect(page.getByText('该用户名已被占用')).toBeVisible()
    await expect(page.getByTestId('username-bad')).toBeVisible()
    const fresh = `u${phone}`
    await username.fill(fresh)
    await expect(page.getByText('用户名可用')).toBeVisible()
    await expect(page.getByTestId('username-ok')).toBeVisible()
    expect(checks).toEqual(['agent_li', fresh])

    await page.getByPlaceholder('请输入真实姓名').fill('赵六')
    await page.getByPlaceholder('请输入邮箱地址').fill('zhao@example.com')
    await page.getByPlaceholder('请输入手机号').fill('12912345678')
    await page.getByRole('button', { name: '保存修改' }).click()
    await expect(page.getByText('请输入正确的手机号')).toBeVisible()
    await page.getByPlaceholder('请输入手机号').fill(phone)
    await page.getByRole('button', { name: '保存修改' }).click()
    await expect(toast(page, '个人信息已更新')).toBeVisible()
    await expect(page).toHaveURL(/\/admin\/workspace\/profile$/)
    await expect(details).toContainText(`用户名${fresh}`)
    await expect(details).toContainText('真实姓名赵六')
    await expect(details).toContainText('邮箱zhao@example.com')
    await expect(page.getByTestId('user-menu')).toHaveText(new RegExp(fresh))

    // The record is the backend's now: a reload shows the same.
    await page.reload()
    await expect(details).toContainText(`用户名${fresh}`)
  })
})

test.describe('login history', () => {
  test('filters, paging and the location dialog', async ({ page }) => {
    const password = 'Shell-logs-1'
    const phone = await registerAccount(page.request, password)
    // Sign-ins from another device: two from a known public address, nine from this machine.
    await signInAtBackend(page.request, phone, password, { fromAddress: '8.8.8.8', userAgent: 'Mozilla/5.0 Firefox/121.0' })
    const elsewhere = await signInAtBackend(page.request, phone, password, { fromAddress: '8.8.8.8' })
    await callAs(page.request, elsewhere, 'POST', '/logout')
    for (let i = 0; i < 9; i += 1) await signInAtBackend(page.request, phone, password)
    await signInTo(page, phone, password)

    const lists: URL[] = []
    page.on('request', (r) => {
      if (r.url().includes('/api/v1/user/login-logs')) lists.push(new URL(r.url()))
    })
    await menu(page).filter({ hasText: '登录记录' }).click()
    await expect(page.getByRole('heading', { name: '登录记录' })).toBeVisible()
    const rows = page.locator('.t-table tbody tr')
    // 13 entries: 12 sign-ins and one sign-out; 20 to a page.
    await expect(rows).toHaveCount(13)
    await expect(page.locator('.t-pagination')).toContainText('13')
    await expect(rows.filter({ hasText: '退出' })).toHaveCount(1)
    await expect(rows.filter({ hasText: 'Firefox' })).toHaveCount(1)
    await expect(rows.first()).toContainText('租户管理员')

    // The kind "登出" lists the sign-out only, from page 1.
    await page.getByTestId('filter-kind').click()
    await page.locator('.t-select-option').filter({ hasText: '登出' }).click()
    await expect(rows).toHaveCount(1)
    await expect(rows.first()).toContainText('退出')
    expect(lists.at(-1)!.searchParams.get('operation')).toBe('logout')
    expect(lists.at(-1)!.searchParams.get('page')).toBe('1')

    // A range of days long past: nothing; then reset brings everything back.
    const range = page.getByTestId('filter-range').locator('input')
    await range.first().fill('2020-01-01')
    await range.last().fill('2020-01-03')
    await range.last().press('Enter')
    await expect.poll(() => lists.at(-1)!.searchParams.get('start_date')).toBe('2020-01-01')
    expect(lists.at(-1)!.searchParams.get('end_date')).toBe('2020-01-03')
    await expect(page.locator('.t-table__empty')).toBeVisible()
    await page.getByRole('button', { name: '重置' }).click()
    await expect(rows).toHaveCount(13)
    expect(lists.at(-1)!.searchParams.has('operation')).toBe(false)
    expect(lists.at(-1)!.searchParams.has('start_date')).toBe(false)

    // Ten to a page: the second page holds the last three.
    await page.locator('.t-pagination .t-select').click()
    await page.locator('.t-select-option').filter({ hasText: /^10/ }).click()
    await expect(rows).toHaveCount(10)
    await page.locator('.t-pagination__number').filter({ hasText: '2' }).click()
    await expect(rows).toHaveCount(3)
    expect(lists.at(-1)!.searchParams.get('page')).toBe('2')
    expect(lists.at(-1)!.searchParams.get('page_size')).toBe('10')

    // Where an address is: the bundled backend's table, asked without the sign-in token.
    // The oldest entries, on page 2, came from 8.8.8.8.
    const lookup = page.waitForRequest((r) => r.url().includes('/geo/8.8.8.8/json/'))
    await rows.filter({ hasText: '8.8.8.8' }).first().getByText('查看位置').click()
    expect((await lookup).headers().authorization).toBeUndefined()
    const box = dialog(page, 'IP 地理位置')
    await expect(box.getByTestId('ip-location')).toContainText('United States California Mountain View')
    await expect(box.getByTestId('ip-location')).toContainText('AS15169 Google LLC')
    await box.locator('.t-dialog__close').click()
    await expect(box).toBeHidden()
    await page.locator('.t-pagination__number').filter({ hasText: '1' }).click()
    await expect(rows).toHaveCount(10)
    await rows.filter({ hasText: '127.0.0.1' }).first().getByText('查看位置').click()
    await expect(box.getByTestId('ip-location')).toContainText('127.0.0.1')
    await expect(box.getByTestId('ip-location')).toContainText('本机回环地址')
  })
})

test.describe('agent dashboard', () => {
  test('shows the backend\'s figures and both trend charts, which follow the window width', async ({ page }) => {
    const token = await signInTo(page, ACCOUNTS.agentLi)
    const figures = await callAs<Record<string, number>>(page.request, token, 'GET', '/user/dashboard')
    const trends = await callAs<{ dates: string[] }>(page.request, token, 'GET', '/user/dashboard/trends')
    await expect(page.getByRole('heading', { name: '控制台' })).toBeVisible()
    await expect(page.getByText('欢迎回来，李娜')).toBeVisible()
    for (const [label, key] of [
      ['进行中会话', 'active_sessions'],
      ['今日接待', 'today_sessions'],
      ['待接入', 'pending_sessions'],
      ['今日关闭', 'today_closed'],
    ] as const) {
      await expect(page.locator('.stat-card').filter({ hasText: label }).locator('.stat-value')).toHaveText(String(figures[key] ?? 0))
    }
    await expect(page.getByRole('button', { name: '在线接待' })).toBeVisible()
    await expect(page.getByRole('button', { name: '安装方式' })).toHaveCount(0)

    const chart = page.getByTestId('chart-新建会话')
    await expect(chart.locator('canvas')).toHaveCount(1)
    await expect(page.getByTestId('chart-关闭会话').locator('canvas')).toHaveCount(1)
    // Hovering shows the whole axis position: the day and the series.
    const area = (await chart.boundingBox())!
    await page.mouse.move(area.x + 5, area.y + 5)
    await page.mouse.move(area.x + area.width / 2, area.y + area.height / 2, { steps: 5 })
    await expect(chart).toContainText('新建会话')
    await expect(chart).toContainText(new RegExp(trends.dates.join('|')))

    const wide = (await chart.locator('canvas').boundingBox())!.width
    await page.setViewportSize({ width: 1000, height: 800 })
    await expect.poll(async () => (await chart.locator('canvas').boundingBox())!.width).toBeLessThan(wide - 50)

    await page.getByRole('button', { name: '在线接待' }).click()
    await expect(page).toHaveURL(/\/admin\/workspace\/chat$/)
  })

  test('without trend data both charts give way to a notice while the figures show', async ({ page }) => {
    await page.route('**/api/v1/user/dashboard/trends', (route) =>
      route.fulfill({ json: { code: 0, message: 'ok', data: { dates: [], session_trends: [], closed_trends: [] } } }),
    )
    await signInTo(page, ACCOUNTS.admin)
    await expect(page.getByText('暂无趋势数据')).toHaveCount(2)
    await expect(page.locator('.trend-card canvas')).toHaveCount(0)
    await expect(page.locator('.stat-card')).toHaveCount(4)
    await expect(page.getByText('欢迎回来，周经理')).toBeVisible()
    // Administrators also get the installation page's link.
    await page.getByRole('button', { name: '安装方式' }).click()
    await expect(page).toHaveURL(/\/admin\/tenant\/install$/)
  })
})
