/*
 * Brings up GPIO, then the I2C buses, then the LED thread.
 */
#include "src/Control/BoardInit.h"

#include "src/Control/Gpio.h"
#include "src/Control/I2c.h"
#include "src/Control/LedThread.h"

void BoardInit() {
  GpioInit();
  I2cInit();
  StartLedThread();
}
