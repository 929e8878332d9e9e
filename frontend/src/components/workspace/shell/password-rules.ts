import type { FieldRule } from '@/views/auth/rules'

// A password's length counts every character outside ASCII as two.
export function weightedLength(value: string): number {
  let length = 0
  for (const ch of value) length += ch.codePointAt(0)! > 0x7f ? 2 : 1
  return length
}

const filled = (value: string) => value !== ''

export const passwordChangeRules = {
  oldPassword: [{ check: filled, message: '请输入当前密码' }],
  newPassword: [
    { check: filled, message: '请输入新密码' },
    { check: (v: string) => weightedLength(v) >= 6 && weightedLength(v) <= 20, message: '密码长度为6-20位' },
  ],
  confirmPassword: [
    { check: filled, message: '请确认密码' },
    { check: (v: string, form: Record<string, unknown>) => v === form.newPassword, message: '两次输入的密码不一致' },
  ],
} satisfies Record<string, FieldRule[]>
