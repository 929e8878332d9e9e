import { describe, expect, it } from 'vitest'
import {
  avatarLetter,
  mergeUserRecord,
  profileRules,
  roleTag,
  statusTag,
  takenTip,
  usernameStep,
} from '@/components/workspace/profile/profile'
import { firstError } from '@/views/auth/rules'

describe('profile editor form', () => {
  it.each([
    ['empty username', 'username', '', '请输入用户名'],
    ['2 characters', 'username', 'ab', '用户名长度3-20位'],
    ['3 characters', 'username', 'abc', null],
    ['20 characters', 'username', 'a'.repeat(20), null],
    ['21 characters', 'username', 'a'.repeat(21), '用户名长度3-20位'],
    ['a hyphen', 'username', 'li-na', '只能包含字母、数字和下划线'],
    ['a blank', 'username', 'li na', '只能包含字母、数字和下划线'],
    ['Chinese letters', 'username', '李娜娜', '只能包含字母、数字和下划线'],
    ['letters, digits and underscores', 'username', 'Li_Na_2026', null],
    ['empty e-mail', 'email', '', null],
    ['an e-mail', 'email', 'li.na@example.com.cn', null],
    ['no dot after the at sign', 'email', 'li@example', '请输入正确的邮箱地址'],
    ['two at signs', 'email', 'li@na@example.com', '请输入正确的邮箱地址'],
    ['a blank', 'email', 'li na@example.com', '请输入正确的邮箱地址'],
    ['nothing before the at sign', 'email', '@example.com', '请输入正确的邮箱地址'],
    ['empty phone', 'phone', '', null],
    ['a mobile number', 'phone', '13912345678', null],
    ['second digit 2', 'phone', '12912345678', '请输入正确的手机号'],
    ['10 digits', 'phone', '1391234567', '请输入正确的手机号'],
    ['a letter', 'phone', '1391234567a', '请输入正确的手机号'],
  ] as const)('%s', (_name, field, value, expected) => {
    expect(firstError(profileRules[field], value, {})).toBe(expected)
  })
})

describe('live username check', () => {
  it.each([
    ['the starting name', 'agent_li', { check: false, state: '', tip: '' }],
    ['the starting name with blanks around', '  agent_li ', { check: false, state: '', tip: '' }],
    ['an empty field', '', { check: false, state: '', tip: '' }],
    ['1 character', 'a', { check: false, state: 'warning', tip: '用户名至少3位' }],
    ['2 characters', 'ab', { check: false, state: 'warning', tip: '用户名至少3位' }],
    ['2 characters with a hyphen', 'a-', { check: false, state: 'warning', tip: '用户名至少3位' }],
    ['a hyphen', 'li-na', { check: false, state: 'error', tip: '只能包含字母、数字和下划线' }],
    ['3 characters', 'abc', { check: true, username: 'abc' }],
    ['blanks around a new name', ' li_na ', { check: true, username: 'li_na' }],
  ])('%s', (_name, value, step) => {
    expect(usernameStep(value, 'agent_li')).toEqual(step)
  })

  it.each([
    ['该用户名已占用', '该用户名已被占用'],
    ['用户名已占用，请换一个', '该用户名已被占用'],
    ['参数 username 无效', '参数 username 无效'],
    [undefined, ''],
  ])('a refusal saying %j shows %j', (message, tip) => {
    expect(takenTip(message)).toBe(tip)
  })
})

describe('profile view', () => {
  it.each([
    ['super_admin', '超级管理员', 'danger'],
    ['tenant_admin', '企业管理员', 'warning'],
    ['agent', '坐席', 'primary'],
    ['auditor', 'auditor', 'primary'],
    [undefined, '-', 'primary'],
  ])('role %s', (role, label, theme) => {
    expect(roleTag(role)).toEqual({ label, theme })
  })

  it.each([
    [undefined, '正常', 'success'],
    ['', '正常', 'success'],
    ['active', '正常', 'success'],
    ['inactive', '已禁用', 'default'],
    ['locked', 'locked', 'default'],
  ])('status %j', (status, label, theme) => {
    expect(statusTag(status)).toEqual({ label, theme })
  })

  it.each([
    [{ real_name: 'amy', username: 'zed' }, 'A'],
    [{ real_name: '', username: 'zed' }, 'Z'],
    [{ real_name: '李娜', username: 'li' }, '李'],
    [{}, '?'],
  ])('avatar of %j', (user, letter) => {
    expect(avatarLetter(user)).toBe(letter)
  })

  it('lays a fresh record over the stored one and keeps a renewed token out of it', () => {
    const stored = { user_id: 7, username: 'li', email: 'old@example.com', status: 'inactive' }
    expect(mergeUserRecord(stored, { email: 'new@example.com', new_token: 'secret' })).toEqual({
      user_id: 7,
      username: 'li',
      email: 'new@example.com',
      status: 'inactive',
    })
  })

  it.each([
    ['the answer', { status: 'active' }, 'inactive', 'active'],
    ['the stored one', {}, 'inactive', 'inactive'],
    ['active when neither has one', { status: '' }, undefined, 'active'],
  ])('a refreshed record takes its status from %s', (_name, fresh, storedStatus, status) => {
    expect(mergeUserRecord({ username: 'li', status: storedStatus }, fresh, { keepStatus: true }).status).toBe(status)
  })
})
