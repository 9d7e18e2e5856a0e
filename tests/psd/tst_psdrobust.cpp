/*
 * Registers PsdRobustTest, whose only slot does nothing, so the target runs with no checks.
 */
#include "TestEnv.h"
class PsdRobustTest : public QObject {
    Q_OBJECT
private slots:
    void placeholder() {}
};
MF_TEST_MAIN(PsdRobustTest)
#include "tst_psdrobust.moc"
