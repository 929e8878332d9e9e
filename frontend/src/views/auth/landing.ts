import type { LocationQueryValue } from 'vue-router'

/** Where sign-in leads: the page the guard interrupted, else the backend's choice, else the workspace. */
export function landingPath(redirect: LocationQueryValue | LocationQueryValue[] | undefined, redirectPath: string | undefined): string {
  const wanted = Array.isArray(redirect) ? redirect[0] : redirect
  if (wanted) return wanted
  if (redirectPath) return redirectPath
  return '/workspace'
}
