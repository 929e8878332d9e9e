import type { FormRule } from 'tdesign-vue-next'

type Values = Record<string, unknown>
type Check = (value: string, form: Values) => boolean

export interface FieldRule {
  check: Check
  message: string
}

/** Mainland mobile number: 11 digits, the first 1, the second 3 to 9. */
export const MOBILE_PATTERN = /^1[3-9]\d{9}$/

export function isMobile(value: string): boolean {
  return MOBILE_PATTERN.test(value)
}

// Lengths count characters, not UTF-16 units or bytes.
const length = (value: string) => [...value].length
const filled: Check = (value) => value !== ''

const phoneRules = (): FieldRule[] => [
  { check: filled, message: '请输入手机号' },
  { check: isMobile, message: '请输入正确的手机号' },
]

const smsCodeRules = (): FieldRule[] => [
  { check: filled, message: '请输入短信验证码' },
  { check: (v) => length(v) === 6, message: '验证码为6位数字' },
]

const passwordLength: Check = (v) => length(v) >= 6 && length(v) <= 32

export const loginRules = {
  account: [{ check: filled, message: '请输入手机号' }],
  password: [{ check: filled, message: '请输入密码' }],
} satisfies Record<string, FieldRule[]>

export const registerRules = {
  phone: phoneRules(),
  smsCode: smsCodeRules(),
  password: [
    { check: filled, message: '请输入密码' },
    { check: passwordLength, message: '密码长度6-32位' },
  ],
  confirmPassword: [
    { check: filled, message: '请确认密码' },
    { check: (v, form) => v === form.password, message: '两次输入的密码不一致' },
  ],
  agree: [{ check: (_v, form) => form.agree === true, message: '请阅读并同意服务条款和隐私政策' }],
} satisfies Record<string, FieldRule[]>

export const verifyRules = {
  phone: phoneRules(),
  smsCode: smsCodeRules(),
} satisfies Record<string, FieldRule[]>

export const resetRules = {
  newPassword: [
    { check: filled, message: '请输入新密码' },
    { check: passwordLength, message: '密码长度6-32位' },
  ],
  confirmPassword: [
    { check: filled, message: '请确认新密码' },
    { check: (v, form) => v === form.newPassword, message: '两次密码不一致' },
  ],
} satisfies Record<string, FieldRule[]>

/** The message of the first rule that the value breaks, or null when it passes them all. */
export function firstError(rules: FieldRule[], value: unknown, form: Values): string | null {
  const text = typeof value === 'string' ? value : ''
  for (const rule of rules) {
    if (!rule.check(text, form)) return rule.message
  }
  return null
}

/**
 * The same rules in the form component's shape. The form shows the first failed
 * rule of a field; a rule whose predecessor failed passes here so that only
 * one message ever shows.
 */
export function toFormRules(rules: Record<string, FieldRule[]>): Record<string, FormRule[]> {
  const out: Record<string, FormRule[]> = {}
  for (const [field, list] of Object.entries(rules)) {
    out[field] = list.map((rule, index) => ({
      trigger: 'blur',
      validator: (value: unknown, context?: { formData: Values }) => {
        const form = context?.formData ?? {}
        if (firstError(list.slice(0, index), value, form) !== null) return true
        return rule.check(typeof value === 'string' ? value : '', form)
      },
      message: rule.message,
    }))
  }
  return out
}
