'use strict';
// Runs this page's steps of the test's plan, reports the results, then goes on
// to the plan's next page.
(async () => {
  const answer = await fetch('/e2e/plan', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ path: location.pathname + location.search }),
  });
  const visit = await answer.json();
  const results = [];
  for (const s of visit.steps) {
    results.push(await e2e.step(s));
  }
  await e2e.report('visit', { index: visit.index, path: location.pathname, results });
  if (visit.next) {
    location.href = visit.next;
  }
})().catch((error) => e2e.report('page-error', { message: String(error) }));
