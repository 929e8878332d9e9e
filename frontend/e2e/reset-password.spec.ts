import type { Page } from '@playwright/test'
import { ACCOUNTS, DEMO_PASSWORD, expect, requestSmsCode, signIn, test, toast } from './fixtures'

const currentStep = (page: Page) => page.locator('.t-steps-item.t-steps-item--process')

// Step 0 on the reset page: phone, a code from the verification dialog, then "下一步".
async function verifyIdentity(page: Page, phone: string, alterCode?: (code: string) => string) {
  await page.goto('/admin/login')
  await page.getByText('忘记密码？').click()
  await expect(page).toHaveURL(/\/admin\/forgot-password$/)
  await expect(currentStep(page)).toContainText('验证身份')
  await page.getByPlaceholder('请输入注册手机号').fill(phone)
  await requestSmsCode(page)
  const code = page.getByPlaceholder('短信验证码')
  await expect(code).toHaveValue(/^\d{6}$/)
  if (alterCode) await code.fill(alterCode(await code.inputValue()))
  await page.getByRole('button', { name: '下一步' }).click()
  await expect(currentStep(page)).toContainText('重置密码')
}

async function setNewPassword(page: Page, password: string) {
  await page.getByPlaceholder('设置新密码（6-32位）').fill(password)
  await page.getByPlaceholder('确认新密码').fill(password)
  await page.getByRole('button', { name: '重置密码' }).click()
}

test.describe('password reset', () => {
  test('a verified user sets a new password; only the new one signs in', async ({ page }) => {
    const fresh = 'reset-pw-2026'
    await verifyIdentity(page, ACCOUNTS.agentChen)
    await setNewPassword(page, fresh)
    await expect(toast(page, '密码重置成功，请重新登录')).toBeVisible()
    await expect(page).toHaveURL(/\/admin\/login$/)

    await signIn(page, ACCOUNTS.agentChen, DEMO_PASSWORD)
    await expect(toast(page, '账号或密码错误')).toBeVisible()
    await signIn(page, ACCOUNTS.agentChen, fresh)
    await expect(page).toHaveURL(/\/admin\/workspace\/dashboard$/)
  })

  test('a mistyped SMS code is refused by the backend and the page stays on the second step', async ({ page }) => {
    const mistyped = (code: string) => code.slice(0, 5) + String((Number(code[5]) + 1) % 10)
    await verifyIdentity(page, ACCOUNTS.agentWang, mistyped)
    await setNewPassword(page, 'never-set-1')
    await expect(toast(page, '短信验证码错误')).toBeVisible()
    await expect(currentStep(page)).toContainText('重置密码')
    await expect(page.getByPlaceholder('设置新密码（6-32位）')).toHaveValue('never-set-1')

    // Nothing changed: the old password still signs in.
    await page.goto('/admin/login')
    await signIn(page, ACCOUNTS.agentWang, DEMO_PASSWORD)
    await expect(page).toHaveURL(/\/admin\/workspace\/dashboard$/)
  })
})
