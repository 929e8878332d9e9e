// The last account signed in with "记住账号": the phone number only, never the password.
const KEY = 'rememberedAccount'

export function readRememberedAccount(): string {
  return localStorage.getItem(KEY) ?? ''
}

export function rememberAccount(account: string | null): void {
  if (account) localStorage.setItem(KEY, account)
  else localStorage.removeItem(KEY)
}
