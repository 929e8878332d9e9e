// What the tests share: the address of the run's host, and the steps a person takes on the
// sign-in pages (typing, clicking, reading what the screen shows).
import { Buffer } from 'node:buffer'
import process from 'node:process'
import { test as base, expect } from '@playwright/test'
import type { Locator, Page } from '@playwright/test'
import { DEMO_PASSWORD, URL_ENV } from './servers'

export { expect, DEMO_PASSWORD }

/** Demo accounts seeded by the backend's --demo (backend/README.md). */
export const ACCOUNTS = {
  admin: '13800000001',
  agentLi: '13800000002',
  agentWang: '13800000003',
  agentChen: '13800000004',
} as const

export const test = base.extend({
  // Playwright reads a fixture's dependencies from its first parameter's pattern, even an empty one.
  // eslint-disable-next-line no-empty-pattern
  baseURL: async ({}, use) => {
    const url = process.env[URL_ENV]
    if (!url) throw new Error(`${URL_ENV} is not set: global setup did not start the servers`)
    await use(url)
  },
})

export function toast(page: Page, text: string | RegExp): Locator {
  return page.locator('.t-message').filter({ hasText: text })
}

export function storageItem(page: Page, key: string): Promise<string | null> {
  return page.evaluate((k) => localStorage.getItem(k), key)
}

export const loginForm = (page: Page) => ({
  account: page.getByPlaceholder('手机号', { exact: true }),
  password: page.getByPlaceholder('密码', { exact: true }),
  remember: page.locator('.t-checkbox').filter({ hasText: '记住账号' }),
  submit: page.getByRole('button', { name: '登 录' }),
})

/** Types the account and password on the login page that is showing and presses the button. */
export async function signIn(page: Page, account: string, password: string, options: { remember?: boolean } = {}) {
  const form = loginForm(page)
  await expect(page.getByRole('heading', { name: '账号登录' })).toBeVisible()
  await form.account.fill(account)
  await form.password.fill(password)
  const ticked = await form.remember.locator('input').isChecked()
  if (options.remember !== undefined && ticked !== options.remember) await form.remember.click()
  await form.submit.click()
}

/**
 * The sum that the verification dialog asks for, read from what it shows: the picture's
 * characters (an SVG with one text element per character) or the question as text.
 */
async function readQuestion(dialog: Locator): Promise<number> {
  const image = dialog.getByRole('img', { name: '验证问题' })
  let question: string
  if (await image.isVisible()) {
    const src = (await image.getAttribute('src')) ?? ''
    const svg = Buffer.from(src.replace(/^data:image\/svg\+xml;base64,/, ''), 'base64').toString('utf8')
    question = [...svg.matchAll(/<text[^>]*>([^<]*)<\/text>/g)].map((m) => m[1]).join('')
  } else {
    question = await dialog.locator('.question').innerText()
  }
  const terms = /(\d+)\s*\+\s*(\d+)/.exec(question)
  if (!terms) throw new Error(`cannot read the verification question "${question}"`)
  return Number(terms[1]) + Number(terms[2])
}

export function verifyDialog(page: Page): Locator {
  return page.locator('.t-dialog').filter({ hasText: '安全验证' })
}

/**
 * Presses "获取验证码" and answers the dialog's question; with `wrongFirst` a wrong answer goes
 * first, which must bring a new question into the still open dialog with the field emptied.
 */
export async function requestSmsCode(page: Page, options: { wrongFirst?: boolean } = {}) {
  await page.getByRole('button', { name: '获取验证码' }).click()
  const dialog = verifyDialog(page)
  await expect(dialog).toBeVisible()
  const answer = dialog.getByPlaceholder('请输入计算结果')
  if (options.wrongFirst) {
    const before = await dialog.getByRole('img', { name: '验证问题' }).getAttribute('src')
    await answer.fill(String((await readQuestion(dialog)) + 1))
    await dialog.getByRole('button', { name: '确认发送' }).click()
    await expect(toast(page, '计算结果错误，请重试')).toBeVisible()
    await expect(answer).toHaveValue('')
    await expect(dialog.getByRole('img', { name: '验证问题' })).not.toHaveAttribute('src', before ?? '')
  }
  await answer.fill(String(await readQuestion(dialog)))
  await answer.press('Enter')
  await expect(dialog).toBeHidden()
  await expect(toast(page, 'Mock 模式：验证码已自动填充')).toBeVisible()
}
