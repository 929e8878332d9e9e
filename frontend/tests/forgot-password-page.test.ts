import { afterEach, describe, expect, it, vi } from 'vitest'
import { MessagePlugin } from 'tdesign-vue-next'
import type { VueWrapper } from '@vue/test-utils'
import { envelope, stubHttp } from './helpers/http-stub'
import type { Reply } from './helpers/http-stub'
import { button, click, fieldErrors, input, openApp, submit, type } from './helpers/page'

let mounted: VueWrapper | undefined
afterEach(() => {
  mounted?.unmount()
  mounted = undefined
})

async function openReset() {
  const page = await openApp('/forgot-password')
  mounted = page.wrapper
  return page
}

const currentStep = () => document.querySelector('.t-steps-item--process')?.textContent?.trim()

async function toStepOne() {
  await type('请输入注册手机号', '13912345678')
  await type('短信验证码', 'ab12cd')
  await click(button('下一步'))
}

function backend(replies: Record<string, Reply>) {
  return stubHttp((config) => replies[config.url ?? ''] ?? { status: 404, body: envelope(null, 404, 'unexpected') })
}

describe('password reset page', () => {
  it('shows its texts and starts on the first step', async () => {
    await openReset()
    const text = document.body.textContent ?? ''
    for (const expected of ['找回密码', '通过手机号验证重置您的密码', '验证身份', '重置密码', '返回登录']) {
      expect(text).toContain(expected)
    }
    expect(currentStep()).toContain('验证身份')
  })

  it.each([
    ['an empty form', '', '', ['请输入手机号', '请输入短信验证码']],
    ['a wrong number and a short code', '10012345678', '12345', ['请输入正确的手机号', '验证码为6位数字']],
  ])('keeps %s on the first step', async (_name, phone, code, messages) => {
    await openReset()
    await type('请输入注册手机号', phone)
    await type('短信验证码', code)
    await submit()
    expect(fieldErrors()).toEqual(messages)
    expect(currentStep()).toContain('验证身份')
  })

  it('moves on with a well-formed number and any six characters, without a backend call', async () => {
    const stub = backend({})
    await openReset()
    await toStepOne()
    expect(currentStep()).toContain('重置密码')
    expect(input('设置新密码（6-32位）')).toBeTruthy()
    expect(stub.calls).toHaveLength(0)
  })

  it('asks for the code even when the account lookup fails', async () => {
    const stub = backend({
      '/captcha/generate': { body: envelope({ captcha_id: 'c1', question: '1 + 1 = ?' }) },
      '/forgot-password': { body: envelope(null, 404, '该手机号未注册') },
      '/sms/send': { body: envelope({ mock: true, code: '135790' }) },
    })
    await openReset()
    await type('请输入注册手机号', '13912345678')
    await click(button('获取验证码'))
    await type('请输入计算结果', '2')
    await click(button('确认发送'))
    expect(stub.calls.map((config) => config.url)).toEqual(['/captcha/generate', '/forgot-password', '/sms/send'])
    expect(JSON.parse(stub.calls[1]!.data)).toEqual({ phone: '13912345678' })
    expect(JSON.parse(stub.calls[2]!.data)).toEqual({ phone: '13912345678', captcha_id: 'c1', answer: '2' })
    expect(MessagePlugin.error).toHaveBeenCalledWith('该手机号未注册')
    expect(input('短信验证码').value).toBe('135790')
    expect(button('60s').disabled).toBe(true)
  })

  it.each([
    ['a 5-character password', '12345', '12345', '密码长度6-32位'],
    ['a 33-character password', 'p'.repeat(33), 'p'.repeat(33), '密码长度6-32位'],
    ['an empty confirmation', '123456', '', '请确认新密码'],
    ['a different confirmation', '123456', '1234567', '两次密码不一致'],
  ])('refuses %s on the second step', async (_name, password, confirm, message) => {
    const stub = backend({})
    await openReset()
    await toStepOne()
    await type('设置新密码（6-32位）', password)
    await type('确认新密码', confirm)
    await submit()
    expect(fieldErrors()).toEqual([message])
    expect(stub.calls).toHaveLength(0)
  })

  it('stays on the second step with the backend message when the reset is refused', async () => {
    backend({ '/reset-password': { body: envelope(null, 400, '短信验证码错误') } })
    const { router } = await openReset()
    await toStepOne()
    await type('设置新密码（6-32位）', 'newpass1')
    await type('确认新密码', 'newpass1')
    await submit()
    expect(MessagePlugin.error).toHaveBeenCalledWith('短信验证码错误')
    expect(currentStep()).toContain('重置密码')
    expect(input('设置新密码（6-32位）').value).toBe('newpass1')
    expect(router.currentRoute.value.name).toBe('ForgotPassword')
  })

  it('resets and goes to the login page 1.5 s later', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const stub = backend({ '/reset-password': { body: envelope(null) } })
    const { router } = await openReset()
    await toStepOne()
    await type('设置新密码（6-32位）', 'newpass1')
    await type('确认新密码', 'newpass1')
    await submit()
    expect(JSON.parse(stub.calls[0]!.data)).toEqual({ phone: '13912345678', sms_code: 'ab12cd', new_password: 'newpass1' })
    expect(MessagePlugin.success).toHaveBeenCalledWith('密码重置成功，请重新登录')
    await vi.advanceTimersByTimeAsync(1499)
    expect(router.currentRoute.value.name).toBe('ForgotPassword')
    await vi.advanceTimersByTimeAsync(1)
    await vi.waitFor(() => expect(router.currentRoute.value.name).toBe('Login'))
  })
})
