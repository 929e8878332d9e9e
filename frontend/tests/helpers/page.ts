import { flushPromises, mount } from '@vue/test-utils'
import type { VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory } from 'vue-router'
import App from '@/App.vue'
import { createAppRouter } from '@/router'

/** Mounts the whole application at `path`, as the user would open it. */
export async function openApp(path: string): Promise<{ wrapper: VueWrapper; router: ReturnType<typeof createAppRouter> }> {
  const pinia = createPinia()
  setActivePinia(pinia)
  const router = createAppRouter(createMemoryHistory())
  await router.push(path)
  await router.isReady()
  const wrapper = mount(App, { global: { plugins: [pinia, router] }, attachTo: document.body })
  await settle()
  return { wrapper, router }
}

/** Lets pending promises, validation and re-rendering run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i += 1) await flushPromises()
}

export function input(placeholder: string): HTMLInputElement {
  const el = document.querySelector<HTMLInputElement>(`input[placeholder="${placeholder}"]`)
  if (!el) throw new Error(`no input "${placeholder}"`)
  return el
}

export async function type(placeholder: string, value: string): Promise<void> {
  const el = input(placeholder)
  el.value = value
  el.dispatchEvent(new Event('input', { bubbles: true }))
  await settle()
}

export function button(text: string): HTMLButtonElement {
  const found = [...document.querySelectorAll<HTMLButtonElement>('button')].find(
    (el) => el.textContent?.replace(/\s+/g, ' ').trim() === text,
  )
  if (!found) throw new Error(`no button "${text}"`)
  return found
}

export async function click(el: HTMLElement): Promise<void> {
  el.click()
  await settle()
}

/** Submits the visible form the way Enter or the submit button would. */
export async function submit(): Promise<void> {
  const form = document.querySelector('form')
  if (!form) throw new Error('no form')
  form.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }))
  await settle()
}

/** Messages shown under the fields. */
export function fieldErrors(): string[] {
  return [...document.querySelectorAll('.t-input__extra, .t-form__controls .t-is-error, .t-form-item__extra')]
    .map((el) => el.textContent?.trim() ?? '')
    .filter(Boolean)
}

/** Puts the test browser at `url`, as if the user had typed it. */
export function setPageURL(url: string): void {
  ;(window as unknown as { happyDOM: { setURL(url: string): void } }).happyDOM.setURL(url)
}
