import { afterEach, describe, expect, it, vi } from 'vitest'
import { MessagePlugin } from 'tdesign-vue-next'
import type { VueWrapper } from '@vue/test-utils'
import { envelope, stubHttp } from './helpers/http-stub'
import { button, fieldErrors, input, openApp, submit, type } from './helpers/page'

let mounted: VueWrapper | undefined
afterEach(() => {
  mounted?.unmount()
  mounted = undefined
})

async function openLogin(path = '/login') {
  const page = await openApp(path)
  mounted = page.wrapper
  return page
}

const signInAnswer = (extra: object = {}) =>
  envelope({ token: 'tok-9', user_info: { user_id: 3, username: 'amy', role: 'agent' }, ...extra })

describe('login page', () => {
  it('shows its texts', async () => {
    await openLogin()
    const text = document.body.textContent ?? ''
    for (const expected of [
      'Velmora客服',
      '智能 · 高效 · 专业的云端客服平台',
      '消息加密存储 · 数据安全',
      '数据洞察 · 驱动决策',
      '账号登录',
      '欢迎回来，请登录您的账号',
      '记住账号',
      '忘记密码？',
      '还没有账号？',
      '立即注册',
    ]) {
      expect(text).toContain(expected)
    }
    expect(button('登 录')).toBeTruthy()
  })

  it('opens with the remembered account filled in and ticked', async () => {
    localStorage.setItem('rememberedAccount', '13800000001')
    await openLogin()
    expect(input('手机号').value).toBe('13800000001')
    expect(document.querySelector<HTMLInputElement>('.t-checkbox input')!.checked).toBe(true)
  })

  it.each([
    ['an empty account', '', 'secret', '请输入手机号'],
    ['an empty password', '13800000001', '', '请输入密码'],
  ])('refuses %s without sending anything', async (_name, account, password, message) => {
    const stub = stubHttp(() => ({ body: signInAnswer() }))
    await openLogin()
    await type('手机号', account)
    await type('密码', password)
    await submit()
    expect(fieldErrors()).toContain(message)
    expect(stub.calls).toHaveLength(0)
  })

  it.each([
    ['the redirect query first', '/login?redirect=%2Ftenant%2Ftickets', { redirect_path: '/super' }, '/tenant/tickets'],
    ['the backend landing path next', '/login', { redirect_path: '/super/dashboard' }, '/super/dashboard'],
    ['the workspace last', '/login', {}, '/workspace/dashboard'],
  ])('signs in and lands on %s', async (_name, path, extra, landing) => {
    const stub = stubHttp(() => ({ body: signInAnswer(extra) }))
    const { router } = await openLogin(path)
    // Any account text is sent: there is no phone pattern on this page.
    await type('手机号', 'admin')
    await type('密码', 'pw')
    await submit()
    expect(JSON.parse(stub.calls[0]!.data)).toEqual({ account: 'admin', password: 'pw', remember: false })
    expect(localStorage.getItem('token')).toBe('tok-9')
    expect(JSON.parse(localStorage.getItem('userInfo')!)).toMatchObject({ username: 'amy' })
    expect(MessagePlugin.success).toHaveBeenCalledWith('登录成功')
    // The landing page is loaded on demand; the workspace shell and dashboard take a while to load here.
    await vi.waitFor(() => expect(router.currentRoute.value.fullPath).toBe(landing), { timeout: 10_000 })
  })

  it.each([
    ['ticked', true, '13800000002'],
    ['unticked', false, null],
  ])('with "记住账号" %s stores the account accordingly', async (_name, remember, stored) => {
    localStorage.setItem('rememberedAccount', 'old')
    stubHttp(() => ({ body: signInAnswer() }))
    await openLogin()
    const box = document.querySelector<HTMLInputElement>('.t-checkbox input')!
    if (box.checked !== remember) box.click()
    await type('手机号', '13800000002')
    await type('密码', 'pw')
    await submit()
    expect(localStorage.getItem('rememberedAccount')).toBe(stored)
  })

  it('keeps a record sent as userInfo', async () => {
    stubHttp(() => ({ body: envelope({ token: 't', userInfo: { username: 'bob', role: 'tenant_admin' } }) }))
    await openLogin()
    await type('手机号', '13800000003')
    await type('密码', 'pw')
    await submit()
    expect(JSON.parse(localStorage.getItem('userInfo')!)).toEqual({ username: 'bob', role: 'tenant_admin' })
  })

  it('stays with the typed fields when the backend refuses', async () => {
    stubHttp(() => ({ body: envelope(null, 1001, '账号或密码错误') }))
    const { router } = await openLogin()
    await type('手机号', '13800000004')
    await type('密码', 'wrong')
    await submit()
    expect(MessagePlugin.error).toHaveBeenCalledWith('账号或密码错误')
    expect(router.currentRoute.value.name).toBe('Login')
    expect(input('手机号').value).toBe('13800000004')
    expect(input('密码').value).toBe('wrong')
    expect(localStorage.getItem('token')).toBeNull()
    expect(button('登 录').disabled).toBe(false)
  })
})
