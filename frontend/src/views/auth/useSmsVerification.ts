import { onScopeDispose, ref } from 'vue'
import type { Ref } from 'vue'
import { MessagePlugin } from 'tdesign-vue-next'
import { captchaOf, getCaptcha, sendSmsCode } from '@/api/auth'
import { isMobile } from './rules'

export const SMS_COUNTDOWN_SECONDS = 60

interface Options {
  phone: Ref<string>
  /** Receives the code of a mock SMS gateway. */
  fillCode: (code: string) => void
  /** Runs before the code is requested; its failure does not stop the request. */
  beforeSend?: () => Promise<unknown>
}

/** The human check in front of SMS sending, and the countdown until the next code. */
export function useSmsVerification({ phone, fillCode, beforeSend }: Options) {
  const dialogVisible = ref(false)
  const captchaId = ref('')
  const question = ref('')
  const questionImage = ref('')
  const answer = ref('')
  const captchaLoading = ref(false)
  const sending = ref(false)
  const countdown = ref(0)
  let ticker: ReturnType<typeof setInterval> | null = null

  async function loadCaptcha(): Promise<void> {
    captchaLoading.value = true
    try {
      const envelope = await getCaptcha()
      const challenge = captchaOf(envelope.data)
      captchaId.value = challenge.captcha_id
      question.value = challenge.question
      questionImage.value = challenge.question_image
    } catch {
      void MessagePlugin.error('获取验证码失败')
    } finally {
      captchaLoading.value = false
    }
  }

  function openDialog(): void {
    if (!isMobile(phone.value)) {
      void MessagePlugin.warning('请输入正确的手机号')
      return
    }
    answer.value = ''
    dialogVisible.value = true
    void loadCaptcha()
  }

  function refresh(): void {
    answer.value = ''
    void loadCaptcha()
  }

  function stopCountdown(): void {
    if (ticker !== null) {
      clearInterval(ticker)
      ticker = null
    }
  }

  function startCountdown(): void {
    stopCountdown()
    countdown.value = SMS_COUNTDOWN_SECONDS
    ticker = setInterval(() => {
      countdown.value -= 1
      if (countdown.value <= 0) {
        countdown.value = 0
        stopCountdown()
      }
    }, 1000)
  }

  async function confirm(): Promise<void> {
    if (answer.value === '') {
      void MessagePlugin.warning('请输入计算结果')
      return
    }
    sending.value = true
    try {
      if (beforeSend) await beforeSend().catch(() => undefined)
      const envelope = await sendSmsCode({ phone: phone.value, captcha_id: captchaId.value, answer: answer.value })
      dialogVisible.value = false
      captchaId.value = ''
      question.value = ''
      answer.value = ''
      if (envelope.data?.mock === true) {
        fillCode(envelope.data.code ?? '')
        void MessagePlugin.success('Mock 模式：验证码已自动填充')
      } else {
        void MessagePlugin.success('验证码已发送')
      }
      startCountdown()
    } catch {
      // The client has shown the refusal; a wrong answer gets a fresh question.
      answer.value = ''
      void loadCaptcha()
    } finally {
      sending.value = false
    }
  }

  onScopeDispose(stopCountdown)

  return {
    dialogVisible,
    question,
    questionImage,
    answer,
    captchaLoading,
    sending,
    countdown,
    openDialog,
    refresh,
    confirm,
  }
}
