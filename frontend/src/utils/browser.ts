// Full page loads go through this object so that tests can watch them without
// leaving the test page.
export const browser = {
  loadPage(url: string): void {
    window.location.assign(url)
  },
}
