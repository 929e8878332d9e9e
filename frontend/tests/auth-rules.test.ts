import { describe, expect, it } from 'vitest'
import { firstError, loginRules, registerRules, resetRules, verifyRules } from '@/views/auth/rules'
import { landingPath } from '@/views/auth/landing'

describe('form rules', () => {
  const cases: Array<[string, keyof typeof registerRules, unknown, Record<string, unknown>, string | null]> = [
    ['empty phone', 'phone', '', {}, '请输入手机号'],
    ['second digit 2', 'phone', '12812345678', {}, '请输入正确的手机号'],
    ['ten digits', 'phone', '1381234567', {}, '请输入正确的手机号'],
    ['twelve digits', 'phone', '138123456789', {}, '请输入正确的手机号'],
    ['letters', 'phone', '1381234567a', {}, '请输入正确的手机号'],
    ['full-width digits', 'phone', '１３８１２３４５６７８', {}, '请输入正确的手机号'],
    ['a mobile number', 'phone', '19912345678', {}, null],
    ['empty code', 'smsCode', '', {}, '请输入短信验证码'],
    ['five characters', 'smsCode', '12345', {}, '验证码为6位数字'],
    ['seven characters', 'smsCode', '1234567', {}, '验证码为6位数字'],
    ['six characters of any kind', 'smsCode', 'ab12cd', {}, null],
    ['empty password', 'password', '', {}, '请输入密码'],
    ['5 characters', 'password', 'a'.repeat(5), {}, '密码长度6-32位'],
    ['33 characters', 'password', 'a'.repeat(33), {}, '密码长度6-32位'],
    ['6 characters', 'password', 'a'.repeat(6), {}, null],
    ['32 characters', 'password', 'a'.repeat(32), {}, null],
    ['6 Chinese characters', 'password', '密码密码密码', {}, null],
    ['17 Chinese characters', 'password', '密'.repeat(17), {}, null],
    ['6 emoji', 'password', '🔒'.repeat(6), {}, null],
    ['empty confirmation', 'confirmPassword', '', { password: 'secret1' }, '请确认密码'],
    ['different confirmation', 'confirmPassword', 'secret2', { password: 'secret1' }, '两次输入的密码不一致'],
    ['equal confirmation', 'confirmPassword', 'secret1', { password: 'secret1' }, null],
    ['agreement not ticked', 'agree', false, { agree: false }, '请阅读并同意服务条款和隐私政策'],
    ['agreement ticked', 'agree', true, { agree: true }, null],
  ]
  it.each(cases)('registration: %s', (_name, field, value, form, expected) => {
    expect(firstError(registerRules[field], value, form)).toBe(expected)
  })

  it.each([
    ['empty account', 'account', '', '请输入手机号'],
    ['any account text', 'account', 'admin', null],
    ['empty password', 'password', '', '请输入密码'],
    ['a one-letter password', 'password', 'x', null],
  ] as const)('login: %s', (_name, field, value, expected) => {
    expect(firstError(loginRules[field], value, {})).toBe(expected)
  })

  it.each([
    ['empty new password', 'newPassword', '', {}, '请输入新密码'],
    ['5 characters', 'newPassword', '12345', {}, '密码长度6-32位'],
    ['33 characters', 'newPassword', '1'.repeat(33), {}, '密码长度6-32位'],
    ['empty confirmation', 'confirmPassword', '', { newPassword: '123456' }, '请确认新密码'],
    ['different confirmation', 'confirmPassword', '1234567', { newPassword: '123456' }, '两次密码不一致'],
    ['equal confirmation', 'confirmPassword', '123456', { newPassword: '123456' }, null],
  ] as const)('reset: %s', (_name, field, value, form, expected) => {
    expect(firstError(resetRules[field], value, form)).toBe(expected)
  })

  it('verification step shares the registration phone and code rules', () => {
    expect(firstError(verifyRules.phone, '12012345678', {})).toBe('请输入正确的手机号')
    expect(firstError(verifyRules.smsCode, '123', {})).toBe('验证码为6位数字')
  })
})

describe('landing after sign-in', () => {
  it.each([
    ['/tenant/tickets', '/super', '/tenant/tickets'],
    [['/a', '/b'], undefined, '/a'],
    [undefined, '/super/dashboard', '/super/dashboard'],
    ['', '', '/workspace'],
    [undefined, undefined, '/workspace'],
  ])('redirect %j and landing path %j go to %s', (redirect, redirectPath, expected) => {
    expect(landingPath(redirect, redirectPath)).toBe(expected)
  })
})
