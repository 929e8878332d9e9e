// The chat workbench against the run's backend: visitors arrive and write through the public
// visitor API, as the chat widget on a tenant's site does, while agents work in the browser.
import { Buffer } from 'node:buffer'
import type { Browser, Locator, Page } from '@playwright/test'
import { ACCOUNTS, DEMO_PASSWORD, expect, signIn, storageItem, test, toast } from './fixtures'
import { loadState } from './servers'

interface VisitorMessage {
  id: number
  send_type: number
  msg_type: number
  content: string
  file_url: string
  file_name: string
}

/** The backend's API as a visitor's browser reaches it: directly, not through the host. */
function visitorApi(): string {
  const state = loadState()
  return `http://${state.backendHost}:${state.backendPort}/api/v1`
}

async function call<T>(path: string, init: RequestInit & { token?: string } = {}): Promise<T> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' }
  if (init.token) headers.Authorization = `Bearer ${init.token}`
  const response = await fetch(`${visitorApi()}${path}`, { ...init, headers })
  const envelope = (await response.json()) as { code: number; message: string; data: T }
  if (envelope.code !== 0) throw new Error(`${path}: ${envelope.code} ${envelope.message}`)
  return envelope.data
}

class Visitor {
  private constructor(
    readonly name: string,
    readonly sessionId: string,
    private readonly token: string,
  ) {}

  static async arrive(tenantId: string, name: string): Promise<Visitor> {
    const data = await call<{ session_id: string; token: string }>('/visitor/session', {
      method: 'POST',
      body: JSON.stringify({ tenant_id: tenantId, name, source: '官网 e2e' }),
    })
    return new Visitor(name, data.session_id, data.token)
  }

  async say(content: string): Promise<void> {
    await call(`/visitor/messages/${this.sessionId}`, { method: 'POST', token: this.token, body: JSON.stringify({ content }) })
  }

  /** What the visitor's chat window shows: the session's status and its messages. */
  async read(): Promise<{ status: number; list: VisitorMessage[] }> {
    return call(`/visitor/messages/${this.sessionId}?page_size=100`, { token: this.token })
  }

  /** Writes the message that hands the session from the robot to the agents' waiting list. */
  async askForAgent(): Promise<void> {
    await this.say('转人工')
  }
}

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR4nGNITvuIFTEMLQkACc1ugdOkp/oAAAAASUVORK5CYII=', 'base64')

/** A short name of this run, so that rows of earlier runs or the demo data never match. */
function visitorName(label: string): string {
  return `${label}${Date.now().toString(36).slice(-5)}`
}

async function signInAt(page: Page, account: string): Promise<string> {
  await page.goto('/admin/login')
  await signIn(page, account, DEMO_PASSWORD)
  await expect(page).toHaveURL(/\/admin\/workspace\/dashboard$/)
  const user = JSON.parse((await storageItem(page, 'userInfo')) ?? '{}') as { tenant_id?: string }
  if (!user.tenant_id) throw new Error('the signed-in agent has no tenant')
  return user.tenant_id
}

/** Sets the presence with the shell's switcher, as the agent would before taking visitors. */
async function goOnline(page: Page): Promise<void> {
  await page.getByTestId('presence-switcher').click()
  await page.locator('.t-dropdown__item').filter({ hasText: '在线' }).click()
  await expect(toast(page, '状态已更新')).toBeVisible()
  await expect(page.getByTestId('presence-switcher')).toHaveText('在线')
}

async function openWorkbench(page: Page): Promise<void> {
  await page.goto('/admin/workspace/chat')
  await expect(page.getByText('欢迎使用在线客服工作台')).toBeVisible()
}

const tab = (page: Page, label: string) => page.locator('.t-tabs__nav-item').filter({ hasText: label })
const sessionRow = (page: Page, name: string) => page.locator('.session-row').filter({ hasText: name })
const messageArea = (page: Page) => page.locator('.message-area')
const header = (page: Page) => page.locator('.conversation-header')

async function chooseFile(page: Page, buttonName: string, file: { name: string; mimeType: string; buffer: Buffer }): Promise<void> {
  const chooser = page.waitForEvent('filechooser')
  await page.getByRole('button', { name: buttonName, exact: true }).click()
  await (await chooser).setFiles(file)
}

async function send(composer: Locator, text: string): Promise<void> {
  await composer.fill(text)
  await composer.press('Enter')
  await expect(composer).toHaveValue('')
}

/** A visitor who has asked for an agent and whom this agent has accepted, with the conversation open. */
async function acceptNewVisitor(page: Page, tenantId: string, label: string): Promise<Visitor> {
  const visitor = await Visitor.arrive(tenantId, visitorName(label))
  await tab(page, '待接入').click()
  await visitor.askForAgent()
  const row = sessionRow(page, visitor.name)
  await row.getByRole('button', { name: '接入' }).click()
  await expect(toast(page, '接入成功')).toBeVisible()
  await expect(header(page)).toContainText(visitor.name)
  return visitor
}

async function secondAgent(browser: Browser, account: string): Promise<Page> {
  const context = await browser.newContext()
  const page = await context.newPage()
  await signInAt(page, account)
  return page
}

test.describe('chat workbench', () => {
  test('a visitor is received live, served with text, emoji, a quick reply and files, then transferred', async ({ page, browser }) => {
    const tenantId = await signInAt(page, ACCOUNTS.agentLi)
    await goOnline(page)
    await openWorkbench(page)
    const visitor = await Visitor.arrive(tenantId, visitorName('张三'))

    await test.step('the waiting session appears under "待接入" without a reload', async () => {
      await tab(page, '待接入').click()
      await expect(sessionRow(page, visitor.name)).toHaveCount(0)
      const navigations: string[] = []
      page.on('framenavigated', (frame) => navigations.push(frame.url()))
      await visitor.askForAgent()
      await expect(sessionRow(page, visitor.name)).toBeVisible()
      await expect(sessionRow(page, visitor.name)).toContainText('机器人')
      expect(navigations).toEqual([])
    })

    await test.step('accepting switches to "我的会话" and opens the conversation', async () => {
      await sessionRow(page, visitor.name).getByRole('button', { name: '接入' }).click()
      await expect(toast(page, '接入成功')).toBeVisible()
      await expect(tab(page, '我的会话')).toHaveClass(/t-is-active/)
      await expect(header(page)).toContainText(visitor.name)
      await expect(header(page)).toContainText('人工')
      await expect(messageArea(page)).toContainText('转人工')
      await expect(page).toHaveURL(new RegExp(`session_id=${visitor.sessionId}`))
    })

    await test.step('the visitor writes again: shown once, and nothing stays unread', async () => {
      await visitor.say('我的订单三天了还没发货')
      await expect(messageArea(page).getByText('我的订单三天了还没发货', { exact: true })).toHaveCount(1)
      const row = sessionRow(page, visitor.name)
      await expect(row).toContainText('我的订单三天了还没发货')
      await expect(row.locator('.unread')).toHaveCount(0)
      // Still once after the list's own reload has come and gone.
      await page.waitForTimeout(800)
      await expect(messageArea(page).getByText('我的订单三天了还没发货', { exact: true })).toHaveCount(1)
    })

    const composer = page.getByPlaceholder('输入消息...')
    let quickReply = ''
    await test.step('the agent answers with text, an emoji and a quick reply', async () => {
      await send(composer, '您好，我来帮您查询')
      await page.getByRole('button', { name: '表情' }).click()
      await page.locator('.emoji-picker .t-tabs__nav-item').filter({ hasText: '手势' }).click()
      await page.locator('.emoji-picker .cell').filter({ hasText: '👍' }).first().click()
      await expect(page.locator('.emoji-picker')).toHaveCount(0)
      await expect(composer).toHaveValue('👍')
      await composer.press('Enter')
      await expect(composer).toHaveValue('')

      await page.getByRole('button', { name: '快捷回复' }).click()
      const entry = page.locator('.quick-reply-panel .entry').first()
      await expect(entry).toBeVisible()
      await entry.click()
      quickReply = await composer.inputValue()
      expect(quickReply.length).toBeGreaterThan(0)
      await page.getByRole('button', { name: '发送', exact: true }).click()
      await expect(composer).toHaveValue('')
      for (const text of ['您好，我来帮您查询', '👍', quickReply]) {
        await expect(messageArea(page).locator('.message.own .bubble').filter({ hasText: text })).toHaveCount(1)
      }
    })

    await test.step('the visitor reads the three answers', async () => {
      await expect
        .poll(async () => (await visitor.read()).list.filter((m) => m.send_type === 2).map((m) => m.content))
        .toEqual(['您好，我来帮您查询', '👍', quickReply])
    })

    await test.step('the agent sends an image and a file, shown from the backend origin', async () => {
      const backendOrigin = new URL(visitorApi()).origin
      await chooseFile(page, '图片', { name: 'photo.png', mimeType: 'image/png', buffer: PNG })
      const image = messageArea(page).locator('.message.own img[alt="图片"]')
      await expect(image).toHaveCount(1)
      await expect(image).toHaveAttribute('src', new RegExp(`^${backendOrigin}/uploads/`))
      await expect.poll(() => image.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).toBe(8)

      await chooseFile(page, '文件', { name: '发货说明.txt', mimeType: 'text/plain', buffer: Buffer.from('三天内发货\n') })
      const link = messageArea(page).locator('.message.own a.file-link')
      // The placeholder gives way to the stored message once the conversation is read again.
      await expect(link).toHaveCount(1)
      await expect(link).toHaveText('发货说明.txt')
      await expect(link).toHaveAttribute('href', new RegExp(`^${backendOrigin}/uploads/`))
      await expect(link).toHaveAttribute('target', '_blank')

      const media = (await visitor.read()).list.filter((m) => m.msg_type === 2 || m.msg_type === 4)
      expect(media.map((m) => [m.msg_type, m.content, m.file_name])).toEqual([
        [2, '[图片]', 'photo.png'],
        [4, '[文件] 发货说明.txt', '发货说明.txt'],
      ])
      // The stored image is the one that was chosen.
      const stored = await fetch(`${backendOrigin}${media[0]!.file_url}`)
      expect(Buffer.from(await stored.arrayBuffer()).equals(PNG)).toBe(true)

      // The viewer opens over the page with this image and its zoom bar.
      await image.click()
      const src = (await image.getAttribute('src')) ?? ''
      await expect(page.locator(`.t-image-viewer__modal-image[src="${src}"]`).filter({ visible: true })).toHaveCount(1)
      await expect(page.getByText('100%', { exact: true })).toBeVisible()
      await page.keyboard.press('Escape')
      await expect(page.getByText('100%', { exact: true })).toBeHidden()
    })

    await test.step('the session is transferred to another agent, who sees it', async () => {
      await page.getByRole('button', { name: '转接' }).click()
      const dialog = page.locator('.t-dialog').filter({ hasText: '转接会话' })
      await dialog.getByRole('button', { name: '确认转接' }).click()
      await expect(toast(page, '请选择坐席')).toBeVisible()
      await dialog.locator('.t-select').click()
      await page.locator('.t-select-option').filter({ hasText: '王强' }).click()
      await dialog.getByPlaceholder('选填：转接原因').fill('物流问题')
      await dialog.getByRole('button', { name: '确认转接' }).click()
      await expect(toast(page, '转接成功')).toBeVisible()
      await expect(messageArea(page)).toContainText('转接给 王强（备注：物流问题）')

      const wang = await secondAgent(browser, ACCOUNTS.agentWang)
      await openWorkbench(wang)
      await expect(sessionRow(wang, visitor.name)).toBeVisible()
      await sessionRow(wang, visitor.name).click()
      await expect(messageArea(wang)).toContainText('我的订单三天了还没发货')
      await wang.context().close()
    })
  })

  test('a session ends only after confirming', async ({ page }) => {
    const tenantId = await signInAt(page, ACCOUNTS.agentLi)
    await goOnline(page)
    await openWorkbench(page)
    const visitor = await acceptNewVisitor(page, tenantId, '李四')

    await page.getByRole('button', { name: '结束' }).click()
    const confirm = page.locator('.t-dialog').filter({ hasText: '确定要结束会话？' })
    await confirm.getByRole('button', { name: '取消' }).click()
    await expect(confirm).toBeHidden()
    await expect(header(page)).toContainText(visitor.name)
    expect((await visitor.read()).status).toBe(1)

    await page.getByRole('button', { name: '结束' }).click()
    await confirm.getByRole('button', { name: '确认' }).click()
    await expect(toast(page, '会话已结束')).toBeVisible()
    await expect(page.getByText('欢迎使用在线客服工作台')).toBeVisible()
    await expect(sessionRow(page, visitor.name)).toHaveCount(0)
    expect(page.url()).not.toContain('session_id=')
    const seen = await visitor.read()
    expect(seen.status).toBe(2)
    expect(seen.list.at(-1)?.content).toBe('会话已结束')
  })

  test('a ticket is created from a conversation', async ({ page }) => {
    const tenantId = await signInAt(page, ACCOUNTS.agentLi)

    await goOnline(page)
    await openWorkbench(page)
    const visitor = await acceptNewVisitor(page, tenantId, '王五')
    await page.getByRole('button', { name: '创建工单' }).click()
    const dialog = page.locator('.t-dialog').filter({ hasText: '从会话创建工单' })
    const title = dialog.getByPlaceholder('请输入工单标题')
    await expect(title).toHaveValue(`[${visitor.name}] `)
    await expect(dialog).toContainText(`${visitor.name} (#`)

    await title.fill('')
    await dialog.getByRole('button', { name: '创建', exact: true }).click()
    await expect(dialog.getByText('请输入工单标题', { exact: true })).toBeVisible()

    await title.fill(`[${visitor.name}] 退货申请`)
    await dialog.getByPlaceholder('请描述问题详情').fill('商品破损，要求退货')
    await dialog.locator('.t-select').click()
    await page.locator('.t-select-option').filter({ hasText: '紧急' }).click()
    const created = page.waitForRequest((r) => r.url().endsWith('/api/v1/tenant/tickets') && r.method() === 'POST')
    await dialog.getByRole('button', { name: '创建', exact: true }).click()
    expect((await created).postDataJSON()).toEqual({
      title: `[${visitor.name}] 退货申请`,
      content: '商品破损，要求退货',
      priority: 'urgent',
      source: 'chat',
      session_id: visitor.sessionId,
      visitor_id: expect.any(String),
      visitor_name: visitor.name,
    })
    await expect(toast(page, '工单创建成功')).toBeVisible()
    await expect(dialog).toBeHidden()
  })

  test('markup in a visitor\'s name and messages is shown as text and never runs', async ({ page }) => {
    const tenantId = await signInAt(page, ACCOUNTS.agentLi)
    await goOnline(page)
    await openWorkbench(page)
    const name = `<b>x</b>${Date.now().toString(36).slice(-4)}`
    const markup = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>'
    const visitor = await Visitor.arrive(tenantId, name)
    await tab(page, '待接入').click()
    await visitor.askForAgent()
    await visitor.say(markup)

    const row = sessionRow(page, name)
    await expect(row.locator('.name')).toHaveText(name)
    await expect(row.locator('.preview')).toHaveText(markup)
    await row.click()
    await expect(messageArea(page).getByText(markup, { exact: true })).toBeVisible()
    await expect(header(page).locator('.name')).toHaveText(name)
    await expect(page.locator('img[src="x"], .chat-workbench script, .chat-workbench b')).toHaveCount(0)
    expect(await page.evaluate(() => (window as { __pwned?: number }).__pwned)).toBeUndefined()
  })
})
