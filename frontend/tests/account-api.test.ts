import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import * as auth from '@/api/auth'
import * as user from '@/api/user'
import { isAdmin, roleLabel, roleTheme } from '@/utils/roles'
import { envelope, stubHttp } from './helpers/http-stub'

beforeEach(() => {
  setActivePinia(createPinia())
})

describe('account operations', () => {
  it.each([
    ['login', () => auth.login({ account: '13800000000', password: 'pw', remember: true }), 'post', '/api/v1/login', { account: '13800000000', password: 'pw', remember: true }],
    ['requestLogout', () => auth.requestLogout(), 'post', '/api/v1/logout', undefined],
    ['forgotPassword', () => auth.forgotPassword('13800000000'), 'post', '/api/v1/forgot-password', { phone: '13800000000' }],
    ['register', () => auth.register({ phone: '1', sms_code: '2', password: '3' }), 'post', '/api/v1/register', { phone: '1', sms_code: '2', password: '3' }],
    ['getCaptcha', () => auth.getCaptcha(), 'get', '/api/v1/captcha/generate', undefined],
    ['sendSmsCode', () => auth.sendSmsCode({ phone: '1', captcha_id: 'c', answer: '7' }), 'post', '/api/v1/sms/send', { phone: '1', captcha_id: 'c', answer: '7' }],
    ['resetPassword', () => auth.resetPassword({ phone: '1', sms_code: '2', new_password: '3' }), 'post', '/api/v1/reset-password', { phone: '1', sms_code: '2', new_password: '3' }],
    ['changePassword', () => user.changePassword({ old_password: 'a', new_password: 'b' }), 'post', '/api/v1/user/change-password', { old_password: 'a', new_password: 'b' }],
    ['getCurrentUser', () => user.getCurrentUser(), 'get', '/api/v1/current-user', undefined],
    ['updateProfile', () => user.updateProfile({ username: 'u', real_name: 'r', email: 'e', phone: 'p' }), 'put', '/api/v1/user/profile', { username: 'u', real_name: 'r', email: 'e', phone: 'p' }],
    ['checkUsername', () => user.checkUsername('a b'), 'get', '/api/v1/user/check-username?username=a+b', undefined],
    ['getOnlineStatus', () => user.getOnlineStatus(), 'get', '/api/v1/user/online-status', undefined],
    ['setOnlineStatus', () => user.setOnlineStatus(2), 'post', '/api/v1/user/online-status', { status: 2 }],
  ])('%s', async (_name, call, method, url, body) => {
    const stub = stubHttp(() => ({ body: envelope(null) }))
    await call()
    const [config] = stub.calls
    expect(config!.method).toBe(method)
    expect(stub.urlOf(config!)).toBe(url)
    expect(config!.data === undefined ? undefined : JSON.parse(config!.data)).toEqual(body)
  })
})

describe('answer shapes', () => {
  it.each([
    ['user_info', { token: 't', user_info: { username: 'a' } }, { username: 'a' }],
    ['userInfo in its place', { token: 't', userInfo: { username: 'b' } }, { username: 'b' }],
    ['user_info before userInfo', { token: 't', user_info: { username: 'a' }, userInfo: { username: 'b' } }, { username: 'a' }],
    ['no record', { token: 't' }, {}],
  ])('sign-in answer with %s', (_name, answer, expected) => {
    expect(auth.userInfoOf(answer)).toEqual(expected)
  })

  it.each([
    ['flat', { captcha_id: 'c', question: '1+1=?', question_image: '' }, { captcha_id: 'c', question: '1+1=?', question_image: '' }],
    ['nested in data', { data: { captcha_id: 'd', question_image: 'data:image/png;base64,AA' } }, { captcha_id: 'd', question: '', question_image: 'data:image/png;base64,AA' }],
    ['empty', null, { captcha_id: '', question: '', question_image: '' }],
  ])('captcha challenge %s', (_name, data, expected) => {
    expect(auth.captchaOf(data)).toEqual(expected)
  })
})

describe('roles', () => {
  it.each([
    ['super_admin', '超级管理员', 'danger', true],
    ['tenant_admin', '企业管理员', 'warning', true],
    ['agent', '坐席', 'primary', false],
    ['auditor', 'auditor', 'default', false],
    ['constructor', 'constructor', 'default', false],
  ])('%s', (role, label, theme, admin) => {
    expect(roleLabel(role)).toBe(label)
    expect(roleTheme(role)).toBe(theme)
    expect(isAdmin({ role })).toBe(admin)
  })
})
