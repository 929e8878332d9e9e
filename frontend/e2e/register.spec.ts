import type { Page } from '@playwright/test'
import { expect, loginForm, requestSmsCode, signIn, test, toast } from './fixtures'

// The box itself: the text beside it holds the two links to the terms.
const agreement = (page: Page) => page.locator('.t-checkbox').filter({ hasText: '我已阅读并同意' }).locator('.t-checkbox__input')

test.describe('registration', () => {
  test('a new user verifies the phone, registers and then signs in', async ({ page }) => {
    const phone = '13912340001'
    const password = 'new-user-pw1'
    await page.goto('/admin/login')
    await page.getByText('立即注册').click()
    await expect(page).toHaveURL(/\/admin\/register$/)
    await expect(page.getByRole('heading', { name: '用户注册' })).toBeVisible()

    // A number the page itself refuses opens no dialog.
    await page.getByPlaceholder('请输入手机号').fill('12912340001')
    await page.getByRole('button', { name: '获取验证码' }).click()
    await expect(toast(page, '请输入正确的手机号')).toBeVisible()
    await expect(page.locator('.t-dialog')).toBeHidden()

    await page.getByPlaceholder('请输入手机号').fill(phone)
    await requestSmsCode(page, { wrongFirst: true })
    await expect(page.getByPlaceholder('短信验证码')).toHaveValue(/^\d{6}$/)
    // The countdown holds the button until another code may be asked for.
    const smsButton = page.locator('.sms-button')
    await expect(smsButton).toBeDisabled()
    await expect(smsButton).toHaveText(/^(60|5\d)s$/)

    await page.getByPlaceholder('设置密码（6-32位）').fill(password)
    await page.getByPlaceholder('确认密码').fill(password)
    await page.getByRole('button', { name: '注 册' }).click()
    await expect(page.getByText('请阅读并同意服务条款和隐私政策')).toBeVisible()

    await agreement(page).click()
    await page.getByRole('button', { name: '注 册' }).click()
    await expect(toast(page, '注册成功，请登录')).toBeVisible()
    await expect(page).toHaveURL(/\/admin\/login$/)

    // Registration does not sign in; the new account does.
    await expect(loginForm(page).account).toHaveValue('')
    await signIn(page, phone, password)
    await expect(page).toHaveURL(/\/admin\/workspace\/dashboard$/)
  })

  test('a phone number that is already registered is refused with the backend\'s message', async ({ page }) => {
    await page.goto('/admin/register')
    await page.getByPlaceholder('请输入手机号').fill('13800000001')
    await requestSmsCode(page)
    await page.getByPlaceholder('设置密码（6-32位）').fill('another-pw1')
    await page.getByPlaceholder('确认密码').fill('another-pw1')
    await agreement(page).click()
    await page.getByRole('button', { name: '注 册' }).click()
    await expect(toast(page, '该手机号已注册，请直接登录')).toBeVisible()
    await expect(page).toHaveURL(/\/admin\/register$/)
    await expect(page.getByPlaceholder('请输入手机号')).toHaveValue('13800000001')
  })
})
