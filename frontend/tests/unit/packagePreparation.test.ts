import assert from "node:assert/strict";
import { test } from "node:test";
import { PackagePreparation } from "../../src/packagePreparation";

function harness(cancelAnswer: () => Promise<null> = () => Promise.resolve(null)) {
  const prepares: { resolve: (value: never) => void; reject: (reason: unknown) => void; profileId: string }[] = [];
  let cancels = 0;
  const preparation = new PackagePreparation(
    {
      prepareEmulatorPackages: (profileId) =>
        new Promise((resolve, reject) => prepares.push({ resolve: resolve as (value: never) => void, reject, profileId })),
      cancelEmulatorPreparation: () => {
        cancels += 1;
        return cancelAnswer();
      },
    },
    () => {},
  );
  return { preparation, prepares, cancels: () => cancels };
}

test("a preparation ends in a notice, a cancelled one in its own notice, any other failure in an error", async () => {
  const cases: [(h: ReturnType<typeof harness>) => void, { error: unknown; notice: string | null }][] = [
    [(h) => h.prepares[0]!.resolve(undefined as never), { error: null, notice: "Emulador registrado. Confira os requisitos do console em Configurações." }],
    [(h) => h.prepares[0]!.reject({ code: "DOWNLOAD_CANCELED", message: "Cancelado." }), { error: null, notice: "Preparação cancelada." }],
    [(h) => h.prepares[0]!.reject({ code: "PACKAGE_BUSY", message: "Ocupado." }), { error: { code: "PACKAGE_BUSY", message: "Ocupado." }, notice: null }],
  ];
  for (const [finish, expected] of cases) {
    const h = harness();
    const running = h.preparation.prepare("psx", null);
    assert.equal(h.preparation.state.busy, true);
    assert.equal(h.preparation.state.profileId, "psx");
    finish(h);
    await running;
    const { busy, canceling, error, notice, revision } = h.preparation.state;
    assert.deepEqual({ busy, canceling, error, notice, revision }, { busy: false, canceling: false, ...expected, revision: 1 });
  }
});

test("one preparation and one cancel at a time; a failed cancel reports and may be tried again", async () => {
  let failCancel = true;
  const h = harness(() => (failCancel ? Promise.reject("refused") : Promise.resolve(null)));
  await h.preparation.cancel();
  assert.equal(h.cancels(), 0, "nothing to cancel while idle");
  const running = h.preparation.prepare("psx", null);
  void h.preparation.prepare("nes", null);
  assert.equal(h.prepares.length, 1);

  await h.preparation.cancel();
  assert.equal(h.preparation.state.canceling, false);
  assert.equal(h.preparation.state.error?.code, "UNEXPECTED_ERROR");
  failCancel = false;
  const cancel = h.preparation.cancel();
  void h.preparation.cancel();
  await cancel;
  assert.equal(h.cancels(), 2);
  assert.equal(h.preparation.state.canceling, true, "stays set until the preparation ends");

  h.prepares[0]!.reject({ code: "DOWNLOAD_CANCELED", message: "Cancelado." });
  await running;
  assert.equal(h.preparation.state.canceling, false);
  h.preparation.dismiss();
  assert.equal(h.preparation.state.notice, null);
  assert.equal(h.preparation.state.error, null);
});
