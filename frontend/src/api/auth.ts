import request from './request'
import { unwrapNested } from './types'
import type { UserInfo } from './types'

export interface LoginForm {
  account: string
  password: string
  remember: boolean
}

export interface LoginAnswer {
  token: string
  user_info?: UserInfo
  userInfo?: UserInfo
  redirect_path?: string
}

export interface CaptchaChallenge {
  captcha_id?: string
  question?: string
  question_image?: string
}

export interface SmsAnswer {
  mock?: boolean
  code?: string
}

/** The record of a sign-in answer; older backends name it `userInfo`. */
export function userInfoOf(answer: LoginAnswer | null | undefined): UserInfo {
  return answer?.user_info ?? answer?.userInfo ?? {}
}

/** The challenge of a captcha answer, which may be wrapped once more in `data`. */
export function captchaOf(data: CaptchaChallenge | { data?: CaptchaChallenge } | null | undefined): Required<CaptchaChallenge> {
  const challenge = unwrapNested<CaptchaChallenge>(data) ?? {}
  return {
    captcha_id: challenge.captcha_id ?? '',
    question: challenge.question ?? '',
    question_image: challenge.question_image ?? '',
  }
}

export function login(form: LoginForm) {
  return request.post<LoginAnswer>('/login', { account: form.account, password: form.password, remember: form.remember })
}

export function requestLogout() {
  return request.post<null>('/logout')
}

export function forgotPassword(phone: string) {
  return request.post<null>('/forgot-password', { phone })
}

export function register(body: { phone: string; sms_code: string; password: string }) {
  return request.post<null>('/register', body)
}

export function getCaptcha() {
  return request.get<CaptchaChallenge | { data?: CaptchaChallenge }>('/captcha/generate')
}

export function sendSmsCode(body: { phone: string; captcha_id: string; answer: string }) {
  return request.post<SmsAnswer>('/sms/send', body)
}

export function resetPassword(body: { phone: string; sms_code: string; new_password: string }) {
  return request.post<null>('/reset-password', body)
}
