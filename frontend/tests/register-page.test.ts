import { afterEach, describe, expect, it, vi } from 'vitest'
import { MessagePlugin } from 'tdesign-vue-next'
import type { VueWrapper } from '@vue/test-utils'
import type { InternalAxiosRequestConfig } from 'axios'
import { envelope, stubHttp } from './helpers/http-stub'
import type { Reply } from './helpers/http-stub'
import { button, click, fieldErrors, input, openApp, settle, submit, type } from './helpers/page'

let mounted: VueWrapper | undefined
afterEach(() => {
  mounted?.unmount()
  mounted = undefined
})

const paths = (calls: InternalAxiosRequestConfig[]) => calls.map((config) => config.url)
const dialogOpen = () => {
  const dialog = document.querySelector<HTMLElement>('.t-dialog__ctx')
  return dialog !== null && dialog.style.display !== 'none' && dialog.textContent?.includes('安全验证') === true
}

/** A backend with a captcha of its own and a scripted SMS answer. */
function backend(sms: () => Reply = () => ({ body: envelope({ mock: true, code: '246810' }) })) {
  let round = 0
  return stubHttp((config) => {
    if (config.url === '/captcha/generate') {
      round += 1
      return { body: envelope({ captcha_id: `c${round}`, question: `${round} + 2 = ?`, question_image: '' }) }
    }
    if (config.url === '/sms/send') return sms()
    if (config.url === '/register') return { body: envelope(null) }
    return { status: 404, body: envelope(null, 404, 'unexpected') }
  })
}

async function openRegister() {
  const page = await openApp('/register')
  mounted = page.wrapper
  return page
}

describe('registration page', () => {
  it('shows its texts', async () => {
    await openRegister()
    const text = document.body.textContent ?? ''
    for (const expected of ['用户注册', '手机号快速注册，立即开启智能客服', '我已阅读并同意', '《服务条款》', '《隐私政策》', '已有账号？', '立即登录']) {
      expect(text).toContain(expected)
    }
    const links = [...document.querySelectorAll<HTMLAnchorElement>('a[target="_blank"]')].map((a) => a.getAttribute('href'))
    expect(links).toEqual(['/agreement.html', '/private.html'])
  })

  it.each([
    ['请输入手机号', '1391234567899', '13912345678'],
    ['短信验证码', '12345678', '123456'],
  ])('keeps %s to its length', async (placeholder, typed, kept) => {
    await openRegister()
    await type(placeholder, typed)
    expect(input(placeholder).value).toBe(kept)
  })

  it.each([
    ['an empty number', ''],
    ['a second digit 2', '12812345678'],
  ])('will not ask for a code with %s', async (_name, phone) => {
    const stub = backend()
    await openRegister()
    await type('请输入手机号', phone)
    await click(button('获取验证码'))
    expect(MessagePlugin.warning).toHaveBeenCalledWith('请输入正确的手机号')
    expect(dialogOpen()).toBe(false)
    expect(stub.calls).toHaveLength(0)
  })

  it.each([
    ['as text without an image', '', (q: string) => document.body.textContent?.includes(q)],
    ['as the image when there is one', 'data:image/png;base64,iVBORw0KGgo=', () => document.querySelector('img[alt="验证问题"]') !== null],
  ])('shows the question %s', async (_name, image, shown) => {
    stubHttp(() => ({ body: envelope({ data: { captcha_id: 'c1', question: '3 + 4 = ?', question_image: image } }) }))
    await openRegister()
    await type('请输入手机号', '13912345678')
    await click(button('获取验证码'))
    expect(dialogOpen()).toBe(true)
    expect(shown('3 + 4 = ?')).toBe(true)
  })

  it('does not send an empty answer', async () => {
    const stub = backend()
    await openRegister()
    await type('请输入手机号', '13912345678')
    await click(button('获取验证码'))
    await click(button('确认发送'))
    expect(MessagePlugin.warning).toHaveBeenCalledWith('请输入计算结果')
    expect(paths(stub.calls)).toEqual(['/captcha/generate'])
  })

  it('brings a new question into the open dialog after a wrong answer', async () => {
    const stub = backend(() => ({ body: envelope(null, 400, '验证码答案错误') }))
    await openRegister()
    await type('请输入手机号', '13912345678')
    await click(button('获取验证码'))
    await type('请输入计算结果', '99')
    await click(button('确认发送'))
    expect(JSON.parse(stub.calls[1]!.data)).toEqual({ phone: '13912345678', captcha_id: 'c1', answer: '99' })
    expect(MessagePlugin.error).toHaveBeenCalledWith('验证码答案错误')
    expect(paths(stub.calls)).toEqual(['/captcha/generate', '/sms/send', '/captcha/generate'])
    expect(dialogOpen()).toBe(true)
    expect(document.body.textContent).toContain('2 + 2 = ?')
    expect(input('请输入计算结果').value).toBe('')
  })

  it('"换一题" loads another question and clears the answer', async () => {
    backend()
    await openRegister()
    await type('请输入手机号', '13912345678')
    await click(button('获取验证码'))
    await type('请输入计算结果', '12')
    await click(button('换一题'))
    expect(document.body.textContent).toContain('2 + 2 = ?')
    expect(input('请输入计算结果').value).toBe('')
  })

  it('fills a mock code and counts 60 s down before the next one', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })
    backend()
    await openRegister()
    await type('请输入手机号', '13912345678')
    await click(button('获取验证码'))
    await type('请输入计算结果', '3')
    await click(button('确认发送'))
    expect(MessagePlugin.success).toHaveBeenCalledWith('Mock 模式：验证码已自动填充')
    expect(input('短信验证码').value).toBe('246810')
    expect(button('60s').disabled).toBe(true)
    await vi.advanceTimersByTimeAsync(1000)
    await settle()
    expect(button('59s').disabled).toBe(true)
    await vi.advanceTimersByTimeAsync(59000)
    await settle()
    expect(button('获取验证码').disabled).toBe(false)
  })

  it('says "验证码已发送" for a real SMS and leaves the code field alone', async () => {
    backend(() => ({ body: envelope({ mock: false }) }))
    await openRegister()
    await type('请输入手机号', '13912345678')
    await click(button('获取验证码'))
    await type('请输入计算结果', '3')
    await click(button('确认发送'))
    expect(MessagePlugin.success).toHaveBeenCalledWith('验证码已发送')
    expect(input('短信验证码').value).toBe('')
    expect(dialogOpen()).toBe(false)
  })

  async function fillForm(values: { phone?: string; code?: string; password?: string; confirm?: string }) {
    await type('请输入手机号', values.phone ?? '13912345678')
    await type('短信验证码', values.code ?? '123456')
    await type('设置密码（6-32位）', values.password ?? 'secret1')
    await type('确认密码', values.confirm ?? values.password ?? 'secret1')
  }

  it.each([
    ['a 5-character password', { password: '12345' }, true, '密码长度6-32位'],
    ['a 33-character password', { password: 'x'.repeat(33) }, true, '密码长度6-32位'],
    ['a different confirmation', { confirm: 'secret2' }, true, '两次输入的密码不一致'],
    ['a short code', { code: '123' }, true, '验证码为6位数字'],
    ['no agreement', {}, false, '请阅读并同意服务条款和隐私政策'],
  ])('refuses %s and sends nothing', async (_name, values, agree, message) => {
    const stub = backend()
    await openRegister()
    await fillForm(values)
    if (agree) await click(document.querySelector<HTMLInputElement>('.t-checkbox input')!)
    await submit()
    expect(fieldErrors()).toEqual([message])
    expect(stub.calls).toHaveLength(0)
  })

  it('shows only the first broken rule of a field', async () => {
    await openRegister()
    await submit()
    expect(fieldErrors()).toEqual(['请输入手机号', '请输入短信验证码', '请输入密码', '请确认密码', '请阅读并同意服务条款和隐私政策'])
  })

  it('registers and goes to the login page 1.5 s later', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const stub = backend()
    const { router } = await openRegister()
    await fillForm({})
    await click(document.querySelector<HTMLInputElement>('.t-checkbox input')!)
    await submit()
    expect(JSON.parse(stub.calls[0]!.data)).toEqual({ phone: '13912345678', sms_code: '123456', password: 'secret1' })
    expect(MessagePlugin.success).toHaveBeenCalledWith('注册成功，请登录')
    await vi.advanceTimersByTimeAsync(1499)
    expect(router.currentRoute.value.name).toBe('Register')
    await vi.advanceTimersByTimeAsync(1)
    await vi.waitFor(() => expect(router.currentRoute.value.name).toBe('Login'))
    // Registration does not sign in.
    expect(localStorage.getItem('token')).toBeNull()
  })
})
